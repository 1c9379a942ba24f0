// One-shot migration of an INI file written for the older shutter wiring (shutters on
// stage-controller channels, the port address in [Microscope Configuration]) to the layout
// the controller reads now: MIC channels and light-source types on every shutter, a [MIC]
// section and light-source types on the excitation filter sets.
#include <cstdio>

#include "common/cfg.h"
#include "common/cfg_text.h"
#include "common/utl_log.h"

namespace {

constexpr const char* kShutters = "Shutter Configuration";
constexpr const char* kIllumination = "Illumination Shutter";
constexpr int kTypeLamp = 100;
constexpr int kTypeTrans = 102;
constexpr int kTypeLaser = 104;
constexpr int kTypeEmission = 110;

class Migration {
 public:
  explicit Migration(const char* path) : path_(path) {}

  int run(int portAddress) {
    UTL_vLogWrite(" - Applying MIC/Shutter configuration file updates.\n", 1);
    int status = CFG_iBackupConfigFile(path_, "micmod");
    if (status == 0) status = illuminationShutters();
    if (status == 0) status = emissionShutters();
    if (status == 0) status = micSection(portAddress);
    if (status == 0) status = filterSets();
    // The tool migrates while this key is in the file. A run that stopped part-way has
    // still converted shutters; running it again would overwrite the operator's later
    // answers with the old wiring, so the key goes as soon as anything changed. A run that
    // changed nothing keeps it, so the file is tried again once it has been mended.
    if (changed_) {
      const int removed = removeKey("Microscope Configuration", "MIC Port Address");
      if (removed != 0) {
        CFG_vErrorPrintF(" - Unable to remove \"MIC Port Address\": the file would be migrated again.  Remove it "
                         "from [Microscope Configuration] by hand.\n");
        if (status == 0) status = removed;
      }
    }
    return status;
  }

 private:
  int readInt(const char* section, const char* key, int* out, int warn, char* text = nullptr) const {
    return CFG_iReadField(path_, section, key, text, CFG_TYPE_INT, out, nullptr, nullptr, nullptr, warn);
  }
  int readDouble(const char* section, const char* key, double* out) const {
    return CFG_iReadField(path_, section, key, nullptr, CFG_TYPE_DOUBLE, nullptr, nullptr, nullptr, out, 1);
  }
  int write(const char* section, const char* key, const char* value) {
    return noteChange(CFG_iWriteField(path_, section, key, value, 1, 1, 0, 0));
  }
  int writeInt(const char* section, const char* key, int value) {
    char text[16];
    snprintf(text, sizeof text, "%d", value);
    return write(section, key, text);
  }
  // A key that is already gone is no failure; only a file error is.
  int removeKey(const char* section, const char* key) {
    int status = noteChange(CFG_iRemoveField(path_, section, key));
    return status == 1 ? 0 : status;
  }
  // Every writer answers 0 only when it rewrote the file.
  int noteChange(int status) {
    if (status == 0) changed_ = true;
    return status;
  }

  // The keys every shutter section loses and gains. channel is the text of "MIC Channel
  // Number" as read with channelStatus; status is what the shutter's earlier steps gave.
  int convertShutter(const char* section, int status, int channelStatus, const char* channel,
                     int lightSourceType) {
    status |= channelStatus;
    for (const char* key : {"Tavimor Channel Number", "Tavimor Shutter Number", "Open Delay", "Close Delay"})
      status |= removeKey(section, key);
    if (channelStatus == 0) status |= write(section, "Channel", channel);
    status |= write(section, "Controller Type", "1");
    status |= writeInt(section, "Light Source Type", lightSourceType);
    return status == 0 ? 0 : shutterFailed(section, status);
  }

  int shutterFailed(const char* section, int status) const {
    CFG_vErrorPrintF(" - Unable to modify the %s shutter configuration, aborting.  Backup may need to be restored.\n",
                     section);
    return status;
  }

  static void numbered(char* out, size_t size, const char* kind, int n) { snprintf(out, size, "%s %d", kind, n); }

  // A laser shutter without a laser chassis goes; the shutters after it move down one
  // number so that the list stays without gaps.
  int removeLaserShutter(int number, int* count) {
    char section[64], next[64];
    numbered(section, sizeof section, kIllumination, number);
    int status = noteChange(CFG_iRemoveEntireSection(path_, section, 1, 0));
    for (int j = number + 1; j <= *count && status == 0; ++j) {
      int renamed = 0;
      numbered(section, sizeof section, kIllumination, j - 1);
      numbered(next, sizeof next, kIllumination, j);
      status |= CFG_iRenameSection(path_, next, &renamed, section);
      if (renamed) changed_ = true;
    }
    --*count;
    status |= writeInt(kShutters, "Number of Illumination Shutters", *count);
    return status;
  }

  int illuminationShutters() {
    int count = 0;  // a missing count means no illumination shutters
    readInt(kShutters, "Number of Illumination Shutters", &count, 1);
    for (int i = 1; i <= count;) {
      char section[64];
      numbered(section, sizeof section, kIllumination, i);
      char name[CFG_TEXT_LEN];
      int status = CFG_iReadField(path_, section, "Shutter Name", name, CFG_TYPE_TEXT, nullptr, nullptr, nullptr,
                                  nullptr, 1);
      int type = kTypeLamp;
      if (status == 0 && cfgtext::equalNoCase(name, "trans")) {
        status |= readDouble(section, "Minimum Intensity", &transMin_);
        status |= readDouble(section, "Maximum Intensity", &transMax_);
        status |= removeKey(section, "Minimum Intensity");
        status |= removeKey(section, "Maximum Intensity");
        type = kTypeTrans;
      } else if (status == 0 && cfgtext::equalNoCase(name, "laser")) {
        int chassis = 0;  // a missing chassis type counts as none
        readInt("Laser Configuration", "Chassis Type", &chassis, 1);
        if (chassis == 0) {
          status = removeLaserShutter(i, &count);
          if (status != 0) return shutterFailed(section, status);
          continue;  // the next shutter now has number i
        }
        type = kTypeLaser;
      }
      char channel[CFG_TEXT_LEN];
      int channelStatus = CFG_iReadField(path_, section, "MIC Channel Number", channel, CFG_TYPE_TEXT, nullptr,
                                         nullptr, nullptr, nullptr, 0);
      status = convertShutter(section, status, channelStatus, channel, type);
      if (status != 0) return status;
      ++i;
    }
    return 0;
  }

  int emissionShutters() {
    int count = 0;
    int status = readInt(kShutters, "Number of Emission Shutters", &count, 1);
    for (int j = 1; status == 0 && j <= count; ++j) {
      char section[64], channel[CFG_TEXT_LEN];
      numbered(section, sizeof section, "Emission Shutter", j);
      int number = 0;
      int channelStatus = readInt(section, "MIC Channel Number", &number, 0, channel);
      status = convertShutter(section, 0, channelStatus, channel, kTypeEmission);
    }
    return status;
  }

  // Writing with create adds [MIC] at the end of the file only when it is missing.
  int micSection(int portAddress) {
    char text[64];
    int status = write("MIC", "Chassis Model", "2");
    status |= writeInt("MIC", "Port Address", portAddress);
    status |= write("MIC", "Camera Trigger Control", "2 2 2 -1");
    snprintf(text, sizeof text, "%.0f", transMin_);
    status |= write("MIC", "Minimum Intensity", text);
    snprintf(text, sizeof text, "%.0f", transMax_);
    status |= write("MIC", "Maximum Intensity", text);
    status |= removeKey("Microscope Configuration", "Port Address");
    if (status != 0)
      CFG_vErrorPrintF(" - Unable to create the new MIC configuration section, aborting.  Backup may need to be restored.\n");
    return status;
  }

  int filterSets() {
    int count = 0;  // a missing count means no extra sets
    readInt("Filter Wheel Configuration", "Number of Extra EX Filter Sets", &count, 1);
    int status = write("Excitation Filter Wheel", "Light Source Type", "100");
    for (int k = 1; k <= count; ++k) {
      char section[64];
      numbered(section, sizeof section, "Extra Excitation Filter Set", k);
      status |= write(section, "Light Source Type", "100");
    }
    return status;
  }

  const char* path_;
  bool changed_ = false;
  double transMin_ = 0;
  double transMax_ = 0;
};

}  // namespace

int CFG_iApplyMicShutterUpdates(const char* path, int micPortAddress) { return Migration(path).run(micPortAddress); }
