// IO controller (MIC) and illumination source dialogs.
#include "common/cfg.h"
#include "configtool/qvc_dialogs.h"
#include "configtool/qvc_prompt.h"

namespace {

constexpr const char* kMic = "MIC";
constexpr const char* kSsi = "Solid State Illumination";
constexpr const char* kInvalid = "Invalid answer. Try again.\n";

void printComPorts(CT_Console& con) {
  for (int i = 1; i <= 6; ++i) con.print("     %d. COM%d\n", i, i);
}

int askSource(CT_Tool& t, int present) {
  return CT_iAskChoice(
      t.con,
      [&] {
        t.con.print("\nIllumination Source Type:\n");
        t.con.print("    %d. Arc Lamp.\n", 100);
        t.con.print("    %d. Solid State Illumination.\n", 101);
        t.con.print("    %d. Dual Source (Arc Lamp and SSI).\n", 200);
      },
      present, {100, 101, 200}, kInvalid);
}

void askLightEngine(CT_Tool& t) {
  t.st.ssiType = CT_iAskRange(
      t.con,
      [&] {
        t.con.print("\nSolid State Illumination Type:\n");
        t.con.print(" NOTE: Wavelength/channel information of the SSI device will be.\n");
        t.con.print("       stored in the excitation filter sections (sequentially if needed.)\n");
        t.con.print("     %d. Lumencor Aura Live Cell (1 prong power)\n", 1);
        t.con.print("     %d. Lumencor Aura Fixed Cell (1 prong power)\n", 2);
        t.con.print("     %d. Lumencor Spectra Dual Protocol (7 channel)\n", 3);
        t.con.print("     %d. Lumencor Spectra Live Cell (6 prong power)\n", 4);
        t.con.print("     %d. Lumencor Spectra Fixed Cell (6 prong power)\n", 5);
        t.con.print("     %d. Lumencor Spectra III (7 channel)\n", 6);
      },
      t.st.ssiType, 1, 6, kInvalid);
  CT_iWriteInt(t.ini(), kSsi, "Type", t.st.ssiType);

  int channel = CT_iReadInt(t.ini(), kSsi, "Control Channel", 3);
  channel = CT_iAskRange(
      t.con,
      [&] {
        t.con.print("\nSolid State Illumination Communication Port:\n");
        printComPorts(t.con);
      },
      channel, 1, 6, kInvalid);
  CT_iWriteInt(t.ini(), kSsi, "Control Channel", channel);

  if (t.st.micModel == 3) {
    int port = CT_iReadInt(t.ini(), kSsi, "TTL Port", 0);
    port = CT_iAskRange(
        t.con,
        [&] {
          t.con.print("\nSSI MIC TTL Trigger Port:\n");
          t.con.print("     0.  Port 1 (labeled \"1-7\")\n");
          t.con.print("     1.  Port 2 (labeled \"8-14\")\n");
        },
        port, 0, 1, kInvalid);
    CT_iWriteInt(t.ini(), kSsi, "TTL Port", port);
  } else if (t.st.micModel == 4) {
    CT_iWrite(t.ini(), kSsi, "TTL Port", "0");
  }
}

}  // namespace

int CT_iConfigureMic(CT_Tool& t) {
  int present = CT_iReadInt(t.ini(), kMic, "Chassis Model", t.st.micModel);
  t.st.micModel = CT_iAskRange(
      t.con,
      [&] {
        t.con.print("\nMicroscope Instrument Controller (MIC) Types:\n");
        t.con.print("    %d. None.\n", 0);
        t.con.print("    %d. Stand-alone MIC (Prismora and K/S).\n", 1);
        t.con.print("    %d. RK/MIC.\n", 2);
        t.con.print("    %d. RK/MIC with TTL.\n", 3);
        t.con.print("    %d. RK/MIC with USBIO.\n", 4);
      },
      present, 0, 4, "Unrecognized answer. Try again.\n");
  CT_iWriteInt(t.ini(), kMic, "Chassis Model", t.st.micModel);
  if (t.st.micModel >= 1 && t.st.micModel <= 3) CT_iWrite(t.ini(), kMic, "Port Address", "888");
  else CT_iRemoveKey(t.ini(), kMic, "Port Address");
  return 0;
}

int CT_iConfigureIllumination(CT_Tool& t) {
  CT_State& st = t.st;
  st.illuminationSource = 100;
  st.numberOfLamps = CT_iReadInt(t.ini(), "Microscope Configuration", "Number of Lamps", 0);
  int status = 0;
  st.ssiType = CT_iReadInt(t.ini(), kSsi, "Type", 0, &status);
  int result = 0;
  if (status == 13) {
    std::string header = CT_sFormat("[%s]", kSsi);
    int where = 0;
    result = CFG_iInsertAfterSectionHeader(t.ini(), kSsi, header.c_str(), &where, 1);
  }

  int present = 100;
  if (st.micModel >= 3) {
    if (st.ssiType > 0) present = st.numberOfLamps > 0 ? 200 : 101;
  }
  if (st.micModel >= 3) st.illuminationSource = askSource(t, present);

  if (st.illuminationSource == 100) {
    CT_iWrite(t.ini(), kSsi, "Type", "0");
    st.ssiType = 0;
  } else {
    askLightEngine(t);
  }

  bool sevenChannel = st.ssiType == 3 || st.ssiType == 6;
  if (st.illuminationSource == 101 && sevenChannel) st.ssiFilterSetCount = 2;
  else if (st.illuminationSource == 200 && sevenChannel) st.ssiFilterSetCount = 3;
  else if (st.illuminationSource == 200 && st.ssiType >= 1) st.ssiFilterSetCount = 2;
  return result;
}
