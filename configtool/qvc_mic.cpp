// IO controller (MIC) and illumination source dialogs.
#include "common/cfg.h"
#include "configtool/qvc_dialogs.h"
#include "configtool/qvc_prompt.h"

namespace {

constexpr const char* kMic = "MIC";
constexpr const char* kSsi = "Solid State Illumination";
constexpr const char* kInvalid = "Invalid answer. Try again.\n";

// Asks for the SSI type, its control port and, depending on t.st.micModel, its TTL port, writing
// each answer as it goes. It relies on the MIC dialog having set t.st.micModel beforehand.
void askLightEngine(CT_Tool& t) {
  // The default is st.ssiType as CT_iConfigureIllumination read it from the file.
  t.st.ssiType = CT_iAskMenuLines(t.con,
                                  "\nSolid State Illumination Type:\n"
                                  " NOTE: Wavelength/channel information of the SSI device will be.\n"
                                  "       stored in the excitation filter sections (sequentially if needed.)\n",
                                  {{"     %d. Lumencor Aura Live Cell (1 prong power)\n", 1},
                                   {"     %d. Lumencor Aura Fixed Cell (1 prong power)\n", 2},
                                   {"     %d. Lumencor Spectra Dual Protocol (7 channel)\n", 3},
                                   {"     %d. Lumencor Spectra Live Cell (6 prong power)\n", 4},
                                   {"     %d. Lumencor Spectra Fixed Cell (6 prong power)\n", 5},
                                   {"     %d. Lumencor Spectra III (7 channel)\n", 6}},
                                  t.st.ssiType, kInvalid);
  CT_iWriteDecidedInt(t.ini(), kSsi, "Type", t.st.ssiType);

  // When the key is missing, port 3 is offered.
  int channel = CT_iReadInt(t.ini(), kSsi, "Control Channel", 3);
  channel = CT_iAskMenuLines(t.con, "\nSolid State Illumination Communication Port:\n", CT_kComPortLines, channel,
                             kInvalid);
  CT_iWriteDecidedInt(t.ini(), kSsi, "Control Channel", channel);

  // Model 3 (RK/MIC with TTL) asks for port 0 or 1, model 4 (USBIO) always writes 0, and any other
  // model leaves the key as it is.
  if (t.st.micModel == 3) {
    int port = CT_iReadInt(t.ini(), kSsi, "TTL Port", 0);
    port = CT_iAskMenuLines(t.con, "\nSSI MIC TTL Trigger Port:\n",
                            {{"     %d.  Port 1 (labeled \"1-7\")\n", 0}, {"     %d.  Port 2 (labeled \"8-14\")\n", 1}},
                            port, kInvalid);
    CT_iWriteDecidedInt(t.ini(), kSsi, "TTL Port", port);
  } else if (t.st.micModel == 4) {
    CT_iWriteDecided(t.ini(), kSsi, "TTL Port", "0");
  }
}

}  // namespace

int CT_iConfigureMic(CT_Tool& t) {
  // When the file has no model, the model already in the state is offered instead.
  int present = CT_iReadInt(t.ini(), kMic, "Chassis Model", t.st.micModel);
  t.st.micModel = CT_iAskMenuLines(t.con, "\nMicroscope Instrument Controller (MIC) Types:\n",
                                   {{"    %d. None.\n", 0},
                                    {"    %d. Stand-alone MIC (Prismora and K/S).\n", 1},
                                    {"    %d. RK/MIC.\n", 2},
                                    {"    %d. RK/MIC with TTL.\n", 3},
                                    {"    %d. RK/MIC with USBIO.\n", 4}},
                                   present, "Unrecognized answer. Try again.\n");
  // Only models 1 to 3 keep a "Port Address": a model that is unchanged keeps the stored address,
  // a changed one gets 888, and models 0 and 4 have the key removed.
  CT_iWriteDecidedInt(t.ini(), kMic, "Chassis Model", t.st.micModel);
  // A parallel MIC kept keeps the port address it is set to.
  if (t.st.micModel >= 1 && t.st.micModel <= 3)
    CT_iWriteSetting(t.ini(), kMic, "Port Address", "888", t.st.micModel == present);
  else CT_iRemoveKey(t.ini(), kMic, "Port Address");
  return 0;
}

// Reads the lamp count and SSI type, asks for the source only with MIC models 3 and 4, and then
// either clears the SSI type or asks for the light engine. It returns the result of the header
// insertion, which is 0 when no insertion happens.
int CT_iConfigureIllumination(CT_Tool& t) {
  CT_State& st = t.st;
  // Arc lamp is the default, so with a MIC model below 3 no menu is shown and the SSI type is
  // written as 0.
  st.illuminationSource = 100;
  st.numberOfLamps = CT_iReadInt(t.ini(), "Microscope Configuration", "Number of Lamps", 0);
  int status = 0;
  st.ssiType = CT_iReadInt(t.ini(), kSsi, "Type", 0, &status);
  int result = 0;
  // When the read reports status 13, a header line for the SSI section is inserted.
  if (status == 13) {
    std::string header = CT_sFormat("[%s]", kSsi);
    int where = 0;
    result = CFG_iInsertAfterSectionHeader(t.ini(), kSsi, header.c_str(), &where, 1);
  }

  if (st.micModel >= 3) {
    int present = 100;
    // The default follows the file. No SSI type gives 100; an SSI type with lamps gives 200; an
    // SSI type with no lamps gives 101.
    if (st.ssiType > 0) present = st.numberOfLamps > 0 ? 200 : 101;
    st.illuminationSource = CT_iAskMenuLines(t.con, "\nIllumination Source Type:\n",
                                             {{"    %d. Arc Lamp.\n", 100},
                                              {"    %d. Solid State Illumination.\n", 101},
                                              {"    %d. Dual Source (Arc Lamp and SSI).\n", 200}},
                                             present, kInvalid);
  }

  if (st.illuminationSource == 100) {
    CT_iWriteDecided(t.ini(), kSsi, "Type", "0");
    st.ssiType = 0;
  } else {
    askLightEngine(t);
  }

  // Types 3 and 6 are the 7-channel devices in askLightEngine's menu.
  bool sevenChannel = st.ssiType == 3 || st.ssiType == 6;
  // SSI-only with 7 channels gives 2, dual with 7 channels gives 3, and dual with any other SSI
  // gives 2. In every other case ssiFilterSetCount keeps the value it had.
  if (st.illuminationSource == 101 && sevenChannel) st.ssiFilterSetCount = 2;
  else if (st.illuminationSource == 200 && sevenChannel) st.ssiFilterSetCount = 3;
  else if (st.illuminationSource == 200 && st.ssiType >= 1) st.ssiFilterSetCount = 2;
  return result;
}
