/*
 * Turns a PCO error code into one line of text. The layer field picks a row of kLayers, which
 * holds that layer's device, error and warning tables, while codes with the common bit take their
 * text from kCommon whatever their layer. The device text is looked up by the device field, and
 * the error text is looked up by the number field, bounded by each table's count. Every lookup is
 * a linear search over a small constant array.
 */
#include "qvcam/pco.edge/pco_err.h"

#include <cstdio>

namespace {

// The key is an error number in the text tables, or a device field value in the device tables.
struct Entry {
  uint32_t key;
  const char* text;
};

// A text table: numbers below `count` without an entry have an empty text.
struct Table {
  const Entry* entries;
  int n;
  // count bounds the numbers that tableText accepts. Device tables have 0 here because they are
  // searched directly, not through tableText.
  uint32_t count;
};

// N is taken from the array itself, so the entry count always matches the table.
template <int N>
constexpr Table table(const Entry (&e)[N], uint32_t count) {
  return Table{e, N, count};
}

// A linear search where the first match wins; missing is returned when no key matches.
const char* lookup(const Entry* entries, int n, uint32_t key, const char* missing) {
  for (int i = 0; i < n; ++i)
    if (entries[i].key == key) return entries[i].text;
  return missing;
}

// Texts for any code that has the common bit set, whatever its layer.
const Entry kCommon[] = {
    {0x000, "No error."},
    {0x001, "Function call with wrong parameter."},
    {0x002, "Handle is invalid."},
    {0x003, "No memory available."},
    {0x004, "A file handle could not be opened."},
    {0x005, "Timeout in function."},
    {0x006, "A buffer is to small."},
    {0x007, "The called module is not initialized."},
    {0x008, "Disk full."},
};

const Entry kFirmwareErrors[] = {
    {0x000, "No error."},
    {0x001, "Timeout in telegram."},
    {0x002, "Wrong checksum in telegram."},
    {0x003, "No acknowledge."},
    {0x004, "Wrong size in array."},
    {0x005, "Data is inkonsistent."},
    {0x006, "Unknown command telegram."},
    {0x008, "FPGA init failed."},
    {0x009, "FPGA configuration failed."},
    {0x00A, "High temperature."},
    {0x00B, "Supply voltage out of range."},
    {0x00C, "No response from I2C Device."},
    {0x00D, "Checksum in code area is wrong."},
    {0x00E, "An address is out of range."},
    {0x00F, "No device is open for update."},
    {0x010, "The delivered buffer is to small."},
    {0x011, "To much data delivered to function."},
    {0x012, "Error while writing to camera."},
    {0x013, "Error while reading from camera."},
    {0x014, "Was not able to render graph."},
    {0x015, "The handle is not known."},
    {0x016, "Value is out of allowed range."},
    {0x017, "Desired function not possible."},
    {0x018, "SDRAM type read from SPD unknown."},
    {0x019, "Different SDRAM modules mounted."},
    {0x01A, "For CMOS sensor two modules needed."},
    {0x01B, "No SDRAM mounted."},
    {0x01C, "Segment size is too large."},
    {0x01D, "Segment is out of range."},
    {0x01E, "Value is out of range."},
    {0x01F, "Image read not possible."},
    {0x020, "Command/data not supported by this hardware."},
    {0x021, "Starting record failed due not armed."},
    {0x022, "Arm is not possible while record active."},
    {0x025, "Segment too small for image."},
    {0x026, "COC built is too large for internal memory."},
    {0x027, "COC has invalid data at fix position."},
    {0x028, "Correction data not valid."},
    {0x029, "CCD calibration not finished."},
    {0x030, "COC Trigger setting invalid."},
    {0x031, "COC PixelRate setting invalid."},
    {0x032, "COC Powerdown setting invalid."},
    {0x033, "COC Sensorformat setting invalid."},
    {0x034, "COC ROI to Binning setting invalid."},
    {0x035, "COC ROI to Double setting invalid."},
    {0x036, "COC Mode setting invalid."},
    {0x037, "COC Delay setting invalid."},
    {0x038, "COC Exposure setting invalid."},
    {0x039, "COC Timebase setting invalid."},
    {0x050, "Attempt to open unknown device for update."},
    {0x051, "Attempt to open device not available."},
    {0x052, "This or other device is already open."},
    {0x053, "No device opened for update command."},
    {0x054, "Device to open does not respond."},
    {0x055, "Device to open is wrong device type."},
    {0x056, "Erasing device flash/firmware failed."},
    {0x057, "Device to program is not blank."},
    {0x058, "Device address is out of range."},
    {0x059, "Programming device flash/firmware failed."},
    {0x05A, "Programming device EEPROM failed."},
    {0x05B, "Reading device flash/firmware failed."},
    {0x05C, "Reading device EEPROM failed."},
    {0x080, "Command is invalid."},
    {0x081, "Camera UART not operational."},
    {0x082, "Access denied. Debugging? See pco_err.h!"},
    {0x083, "Command unknown."},
    {0x084, "Command group unknown."},
    {0x085, "Invalid command parameters."},
    {0x086, "Internal error."},
    {0x087, "Interface blocked."},
    {0x088, "Invalid session."},
    {0x089, "Bad offset."},
    {0x08A, "NV write in progress."},
    {0x08B, "Download block lost."},
    {0x08C, "Flash loader block invalid."},
    {0x090, "Image packet lost."},
    {0x091, "GiGE Data bandwidth conflict."},
};

const Entry kFirmwareWarnings[] = {
    {0x000, "No error."},
    {0x001, "Function is already on."},
    {0x002, "Function is already off."},
    {0x003, "High temperature."},
    {0x004, "Offset regulation is not locked."},
};

const Entry kDriverErrors[] = {
    {0x000, "No error."},
    {0x001, "Initialization failed; no camera connected."},
    {0x005, "Wrong driver for this OS."},
    {0x006, "Open driver or driver class failed."},
    {0x007, "I/O operation failed."},
    {0x008, "Error in telegram checksum."},
    {0x009, "Invalid Camera mode."},
    {0x00B, "Device is hold by an other process."},
    {0x00C, "Error in reading or writing data to board."},
    {0x00D, "No function specified."},
    {0x00E, "Kernel Memory allocation in driver failed."},
    {0x010, "Buffer was cancelled."},
    {0x011, "Input buffer too small for this IO-call."},
    {0x012, "Output buffer too small for this IO-call."},
    {0x013, "Driver IO-Function not supported."},
    {0x014, "Buffer failed because device power off."},
    {0x020, "A call to a windows-function fails."},
    {0x022, "Error in reading/writing to registry."},
    {0x023, "Need newer called vxd or dll."},
    {0x024, "Error while reading from file."},
    {0x025, "Error while writing to file."},
};

const Entry kNoErrorOnly[] = {
    {0x000, "No error."},
};

const Entry kSdkErrors[] = {
    {0x000, "No error."},
    {0x001, "wSize of an embedded buffer is to small."},
    {0x002, "wSize of a buffer is to small."},
    {0x003, "A dialog is not available."},
    {0x004, "Option is not available."},
    {0x005, "A call to a windows-function fails."},
    {0x006, "Memory area is invalid."},
    {0x008, "Number of available buffers is exhausted."},
    {0x009, "Dialog is already open."},
    {0x00A, "Error while destroying dialog."},
    {0x00B, "A requested buffer is not available."},
    {0x00C, "The buffer nr is out of range."},
    {0x00D, "A DLL could not be found."},
    {0x00E, "Buffer already assigned to another buffernr."},
    {0x00F, "Event already assigned to another buffernr."},
    {0x010, "Recording must be active."},
};

const Entry kSdkWarnings[] = {
    {0x000, "No error."},
    {0x001, "Buffers are still allocated"},
};

const Entry kApplicationErrors[] = {
    {0x000, "No error."},
    {0x001, "Error while waiting for a picture."},
    {0x002, "Error while saving file."},
    {0x003, "A function inside a DLL could not be found."},
    {0x004, "A DLL could not be found."},
    {0x005, "The board number is out of range."},
    {0x006, "The decive does not support this function."},
    {0x007, "Started Math with different resolution than reference."},
    {0x008, "Disk full."},
    {0x009, "Error setting values to camera."},
};

const Entry kApplicationWarnings[] = {
    {0x000, "No error."},
    {0x001, "Memory recorder buffer is full."},
};

// Keys are the device field as it stands in a code, bits 16 to 23, not shifted down.
const Entry kFirmwareDevices[] = {
    {0x010000, "SC2 Power CPLD"}, {0x020000, "SC2 Head uP"},      {0x030000, "SC2 Main uP"},
    {0x040000, "SC2 Firewire uP"}, {0x050000, "SC2 Main FPGA"},   {0x060000, "SC2 Head FPGA"},
    {0x070000, "SC2 Main board"}, {0x080000, "SC2 Head CPLD"},    {0x090000, "SC2 Image sensor"},
    {0x0D0000, "SC2 Power Unit"}, {0x0E0000, "SC2 GigE board"},   {0x0F0000, "SC2 GigE/USB board"},
    {0x100000, "BOOT FPGA"},
};

const Entry kDriverDevices[] = {
    {0x0B0000, "pco.camera driver"}, {0x200000, "Pixelfly driver"}, {0x210000, "Sensicam driver"},
    {0x300000, "Firewire driver"},   {0x310000, "Usb driver"},      {0x320000, "GigE driver"},
    {0x330000, "CameraLink driver"},
};

const Entry kSdkDevices[] = {
    {0x0A0000, "camera sdk dll"},
    {0x110000, "convert dll"},
    {0x120000, "file dll"},
    {0x130000, "java native dll"},
};

const Entry kApplicationDevices[] = {
    {0x100000, "CamWare"},
};

// Ties a layer value, bits 12 to 15 of a code, to its name and its three tables.
struct Layer {
  uint32_t layer;
  const char* name;
  Table devices;
  Table errors;
  Table warnings;
};

// Example: Driver number 0x015 is below count 38 but has no entry, so its text is empty; a number
// of 38 or above gives "Error code out of range.".
const Layer kLayers[] = {
    {0x1000, "Firmware", table(kFirmwareDevices, 0), table(kFirmwareErrors, 146), table(kFirmwareWarnings, 5)},
    {0x2000, "Driver", table(kDriverDevices, 0), table(kDriverErrors, 38), table(kNoErrorOnly, 1)},
    {0x3000, "SDK DLL", table(kSdkDevices, 0), table(kSdkErrors, 17), table(kSdkWarnings, 2)},
    {0x4000, "Application", table(kApplicationDevices, 0), table(kApplicationErrors, 10),
     table(kApplicationWarnings, 2)},
};

// A number at or past count gives the out-of-range text; a number below count with no entry gives
// an empty text.
const char* tableText(const Table& t, uint32_t number) {
  if (number >= t.count) return "Error code out of range.";
  return lookup(t.entries, t.n, number, "");
}

}  // namespace

// Example: for 0x80332006 the layer 0x2000 is Driver, the device 0x330000 is "CameraLink driver"
// and the number 6 is "Open driver or driver class failed.".
void vGetPCOErrorText(uint32_t code, char* text, int size) {
  // The fallback message below needs at most 38 bytes with its terminator for any code, so a
  // buffer of 40 can always hold some answer.
  if (!text || size < 40) return;
  if (code == PCO_NOERROR) {
    snprintf(text, static_cast<size_t>(size), "No error.");
    return;
  }
  const uint32_t number = code & PCO_NUMBER_MASK;
  // Bit 30 selects the warning table over the error table, and the word "warning" over "error" in
  // the line.
  const bool warning = (code & PCO_WARNING_MASK) != 0;
  const Layer* layer = nullptr;
  // A layer field with no matching row leaves layer null; the line then names "Undefined layer"
  // and "Unknown device".
  for (const Layer& l : kLayers)
    if (l.layer == (code & PCO_LAYER_MASK)) layer = &l;

  const char* layerName = layer ? layer->name : "Undefined layer";
  // No device table has a key of 0, so PCO_ERR_FW_NOT_SUPPORTED (0x80001020) reads "Firmware error
  // 80001020 at device 'Unknown device': Command/data not supported by this hardware.".
  const char* device =
      layer ? lookup(layer->devices.entries, layer->devices.n, code & PCO_DEVICE_MASK, "Unknown device")
            : "Unknown device";
  const char* error;
  // The common bit takes precedence over the layer: 0xA0332003 takes number 3 from kCommon, "No
  // memory available.", even though its layer is Driver.
  if (code & PCO_COMMON_MASK)
    error = tableText(table(kCommon, 10), number);
  else if (!layer)
    error = "No error text available!";
  else
    error = tableText(warning ? layer->warnings : layer->errors, number);

  // The line is built in a local buffer first, so text only ever receives a line that fits whole.
  char work[200];
  int n = snprintf(work, sizeof work, warning ? "%s warning %x at device '%s': %s" : "%s error %x at device '%s': %s",
                   layerName, code, device, error);
  // n counts the full length without the terminator, so n < size means that both the line and its
  // terminator fit.
  if (n >= 0 && n < size)
    snprintf(text, static_cast<size_t>(size), "%s", work);
  else
    snprintf(text, static_cast<size_t>(size), "Error buffer too short. err: %x", code);
}
