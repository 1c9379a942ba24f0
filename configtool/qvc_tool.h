#pragma once
// The configuration tool's run: the files it configures, the state one dialog leaves for
// the later ones, and the INI access every dialog shares.
#include <functional>
#include <string>
#include <vector>

#include "configtool/qvc_console.h"

// Set by one dialog and read by later ones; integers start at 0.
struct CT_State {
  // Stage motor system: 0 emulator, 102 serial, 103 USB; the migration sets its default.
  int motorSystemDefault = 0;
  // The emulator drives no stage motor controller: its channels are names only.
  bool emulatedMotors = false;
  // Motor channels fixed by the motor system.
  std::string eyepieceChannel;
  std::string stageXChannel, stageYChannel, stageZChannel;
  int emissionWheelChannel = 0;
  int excitationWheelChannel = 0;
  int ndWheelChannel = 0;

  // IO controller chassis (0 none .. 4 RK/MIC with USBIO).
  int micModel = 0;
  // Illumination: source 100 arc lamp, 101 solid-state, 200 both.
  int illuminationSource = 0;
  int ssiType = 0;
  int numberOfLamps = 0;
  int ssiFilterSetCount = 1;

  // Microscope type 1..5 and the eyepiece wheel's motor type (14000..14004).
  int microscopeType = 0;
  int eyepieceMotorType = 0;

  // One type per camera, in camera order; the camera control model (0 conventional, 1 fast).
  std::vector<int> cameraTypes;
  // The "Camera Type" each camera section held before this run, in section order; -1 for a
  // section this run added.
  std::vector<int> storedSectionTypes;
  int cameraControlModel = 0;

  int stageType = 0;
  // The stage type was kept: its stored motor tables (ranges, home offsets, speeds) stay.
  bool stageKept = false;
  // Laser chassis (0 none, 2 PWX, 3 X4 on USB).
  int laserChassisType = 0;
  // Laser light path of the automated illuminator (2 PK only, 3 TIRF only, 4 TIRF with PK);
  // 0 with the traditional illuminator.
  int lightPathType = 0;
  // Multiplex hardware (a second excitation shutter and the multiplex filter sets).
  int multiplex = 0;
  // Emission wheel type 1..5 (0 unknown) and the number of neutral-density filters.
  int emissionWheelType = 0;
  int ndFilterCount = 7;
};

struct CT_Tool {
  explicit CT_Tool(CT_Console& console) : con(console) {}
  CT_Console& con;
  std::string iniPath;
  std::string pvcamPath;
  CT_State st;

  const char* ini() const { return iniPath.c_str(); }
  int numberOfCameras() const { return static_cast<int>(st.cameraTypes.size()); }
};

// Reads of one key; the preset comes back when the key is missing or does not convert.
// status (optional) receives the reader's status.
int CT_iReadInt(const char* path, const char* section, const char* key, int preset, int* status = nullptr);
double CT_dReadDouble(const char* path, const char* section, const char* key, double preset, int* status = nullptr);
std::string CT_sReadText(const char* path, const char* section, const char* key, int* status = nullptr);

// Every write of the run goes through CT_iNoteWrite, which counts the writes the file did not
// take (status 11 or 12; the writer has said why on the error output) and returns the status:
// the run ends by saying how many settings were not saved.
int CT_iNoteWrite(int status);
// The same for the rewrites whose every nonzero status is a file not rewritten (renames, the
// migration, added headers).
int CT_iNoteRewrite(int status);
int CT_iUnwrittenCount();
void CT_vResetUnwritten();


// The two kinds of value a dialog writes. A decided value is an answer, or what the answers
// make of a key (a device's type, identity, channel or count): it is written whatever the
// file holds. Every other value is a setting, which no question asks for: a device the
// operator kept keeps its stored setting, and only a missing key, or a device whose type or
// model the operator changed, takes the tool's value.

// Writes "key = value", adding the key, and the section, when missing. The plain write the
// others build on; a dialog uses it only for a stored value it writes back normalised.
int CT_iWrite(const char* path, const char* section, const char* key, const std::string& value);
int CT_iWriteInt(const char* path, const char* section, const char* key, int value);
// A decided value, written like CT_iWrite and told to the observer.
int CT_iWriteDecided(const char* path, const char* section, const char* key, const std::string& value);
int CT_iWriteDecidedInt(const char* path, const char* section, const char* key, int value);
// A decided value written only where the key exists; nothing is added.
int CT_iWriteIfPresent(const char* path, const char* section, const char* key, const std::string& value);
// A setting: written unless kept is set and the section holds the key already.
int CT_iWriteSetting(const char* path, const char* section, const char* key, const std::string& value, bool kept);
// Removes the key from the section where it exists.
int CT_iRemoveKey(const char* path, const char* section, const char* key);
// Removes the section (the next section's comment lines stay): 0, or 1 when it was not there
// or not removed (only the latter is counted).
int CT_iRemoveSection(const char* path, const char* section);
// Renames every section called oldName (without regard to case): 0, or 1 (counted).
int CT_iRenameSection(const char* path, const char* oldName, const char* newName);

// Whoever wants to know which keys a run decides (the tests): called with the file, the
// section and the key of every decided write. An empty function stops the calls.
using CT_DecidedObserver =
    std::function<void(const std::string& path, const std::string& section, const std::string& key)>;
void CT_vObserveDecided(CT_DecidedObserver observer);

// The key names of the first section called section (case matters), in file order;
// *present (optional) tells whether the section is there at all.
std::vector<std::string> CT_vSectionKeys(const char* path, const char* section, bool* present = nullptr);
// Whether the first section called section holds the key.
bool CT_bSectionHolds(const char* path, const char* section, const char* key);

// One key of a list written in order: a setting unless marked CT_kDecided. A nullptr value
// leaves the key out, CT_kRemove removes it where it exists (whatever its kind).
enum class CT_Kind { kSetting, kDecided };
inline constexpr CT_Kind CT_kDecided = CT_Kind::kDecided;
struct CT_KeyValue {
  const char* key;
  const char* value;
  CT_Kind kind = CT_Kind::kSetting;
};
extern const char CT_kRemove[];
// kept: the device is the one the file held, so its stored settings stay.
void CT_vWriteKeys(const char* path, const char* section, const std::vector<CT_KeyValue>& keys, bool kept);

// The tool's whole run: command line (without the program name), confirmation, archive,
// migrations and the dialog sequence. Returns the exit code.
int CT_iMain(const std::vector<std::string>& args, CT_Console& con);
