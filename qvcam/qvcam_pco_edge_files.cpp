// PCO edge driver: its configuration file "qvcam.ini", the hot-pixel list, the pixel
// offset map and the bad-pixel lists kept in the camera and in <root>/data/.
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "common/cfg.h"
#include "common/utl.h"
#include "qvcam/qvcam.h"
#include "qvcam/qvcam_pco_edge.h"
#include "qvcam/qvcam_pco_edge_internal.h"

using namespace pcoedge;

namespace {

// Found by sQVCamIniPath, first in the working folder and then under <root>/config/.
constexpr const char* kIniName = "qvcam.ini";

// Strips trailing whitespace, including a '\r' left by CRLF line ends, so header matches and value
// parsing see bare text. The cast keeps isspace defined for bytes above 127.
std::string rtrim(std::string line) {
  while (!line.empty() && isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  return line;
}

// Two entries are equal when both coordinates match. std::unique uses it and merges only
// neighbours; the removal of converted pixels uses it too.
bool sameXY(const PcoBadPixel& a, const PcoBadPixel& b) { return a.x == b.x && a.y == b.y; }

// Reads lists 1 and 0 of a file; on failure the message names the list.
bool readTopAndBottom(const std::string& path, size_t capacity, std::vector<PcoBadPixel>* top,
                      std::vector<PcoBadPixel>* bottom, const char* failure) {
  // List 1 is read before list 0. Each read clears its vector first, so a failed list comes back
  // empty. The failure format gets the list number as its only argument.
  if (iReadBadPixelListFile(kListTop, path.c_str(), top, capacity)) {
    vSay(failure, kListTop);
    return false;
  }
  if (iReadBadPixelListFile(kListBottom, path.c_str(), bottom, capacity)) {
    vSay(failure, kListBottom);
    return false;
  }
  return true;
}

bool writeTopAndBottom(const std::string& path, const std::vector<PcoBadPixel>& top,
                       const std::vector<PcoBadPixel>& bottom, const char* failure) {
  // Gets from iWriteTopAndBottom the number of the list that failed, for the message. This helper
  // returns true on success, the reverse of the int functions' 0.
  int failed = 0;
  if (iWriteTopAndBottom(path.c_str(), top, bottom, &failed)) {
    vSay(failure, failed);
    return false;
  }
  return true;
}

}  // namespace

namespace pcoedge {

// Joins the root folder, "/data/" and the name, e.g. kWorkingList gives
// <root>/data/bad_pixel_list.txt.
std::string sDataPath(const char* name) { return std::string(CFG_sGetRootFolder()) + "/data/" + name; }

std::string sQVCamIniPath() {
  std::error_code ec;
  // The error_code overloads make an unreadable path count as absent instead of throwing.
  if (std::filesystem::is_regular_file(kIniName, ec)) return kIniName;
  const std::string config = std::string(CFG_sGetRootFolder()) + "/config/" + kIniName;
  if (std::filesystem::is_regular_file(config, ec)) return config;
  return std::string();
}

void iLoadQVCamIni(QVCamInfo* r, int camera) {
  State& s = S();
  const std::string path = sQVCamIniPath();
  // Without a file, a record and a valid camera nothing is read, so every setting keeps its
  // current value.
  if (path.empty() || !r || !validCamera(camera)) return;
  std::ifstream in(path);
  if (!in) return;
  if (QVCamGetVerbose()) vSay("Loading configuration from %s...\n", path.c_str());
  char header[32];
  // Only this camera's section applies, e.g. camera 2 reads keys under "[Camera 2]". c is the
  // 0-based index into State's per-camera arrays.
  snprintf(header, sizeof header, "[Camera %d]", camera);
  const int c = camera - 1;
  bool inSection = false;
  // Lines before the first header and in other sections are skipped. A repeated header turns
  // reading back on, and a later key overrides an earlier one.
  for (std::string raw; std::getline(in, raw);) {
    const std::string line = rtrim(raw);
    if (line.size() < 3 || line[0] == '#') continue;
    // The header match is exact and case-sensitive, so "[camera 2]" leaves inSection false.
    if (line[0] == '[') {
      inSection = line == header;
      continue;
    }
    if (!inSection) continue;
    // A line without '=' is ignored. So is a key with nothing after it, which keeps that setting
    // unchanged.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    size_t start = eq + 1;
    while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
    if (start >= line.size()) continue;
    const char* value = line.c_str() + start;
    // Each value is scanned as both a float and an int, and the key below picks one. A value its
    // scan rejects becomes 0.
    float number = 0.0f;
    int integer = 0;
    // A number beyond its type, or no finite one, reads as 0 like any unreadable value.
    if (!UTL_iScanFloat(value, &number)) number = 0.0f;
    if (!UTL_iScanInt(value, &integer)) integer = 0;
    // Keys match a case-insensitive prefix of the line, so "max exp = 5" matches "Max Exp", and a
    // key with leading spaces matches nothing. "Hot Pixels" does not catch "Hot Pixel Mode": at
    // its tenth character 's' meets a space.
    auto is = [&](const char* key) { return strncasecmp(line.c_str(), key, strlen(key)) == 0; };
    if (is("Type")) {
      r->typeNum = integer;
    } else if (is("Verbose")) {
      QVCamSetVerbose(integer);
    } else if (is("Average Bias")) {
      s.gfAverageBias[c] = number;
    } else if (is("Readout Mode")) {
      s.giReadoutMode = integer;
    } else if (is("Read Noise")) {
      r->readNoise = number;
    } else if (is("Min Exp")) {
      r->expMin = number;
    } else if (is("Max Exp")) {
      r->expMax = number;
    } else if (is("Max Bin")) {
      // One Max Bin sets the overall bin limit and both per-axis limits.
      r->maxBin = r->maxBinX = r->maxBinY = integer;
    } else if (is("Num Dark Frames")) {
      s.giNumDarkFrames = integer;
    } else if (is("Trigger Signal Index")) {
      s.giTriggerSignal[c] = integer;
    } else if (is("Shutter Signal Index")) {
      s.giShutterSignal[c] = integer;
    } else if (is("Clocks Per Row")) {
      // Both entries of the camera's clocks-per-row pair get the same value.
      s.giClocksPerRow[c][0] = s.giClocksPerRow[c][1] = integer;
    } else if (is("Exp Timing Method")) {
      s.giExpTimingMethod = integer;
    } else if (is("Save Last Image")) {
      s.giSaveLastImage = integer;
    } else if (is("Hot Pixels")) {
      // Gets the raw text after '=' and replaces the camera's hot-pixel list.
      vParseHotPixList(r, camera, value);
    } else if (is("ROI Method")) {
      s.giRoiMethod = integer;
    } else if (is("OpenDelaySecs")) {
      r->openDelay = number;
    } else if (is("CloseDelaySecs")) {
      r->closeDelay = number;
    } else if (is("Time Stamp Mode")) {
      s.giTimeStampMode = integer;
    } else if (is("Noise Filter Mode")) {
      s.giNoiseFilterMode = integer;
    } else if (is("Hot Pixel Mode")) {
      s.giHotPixelMode = integer;
    }
  }
}

void vParseHotPixList(int camera, const char* text) { vParseHotPixList(record(camera), camera, text); }

void vParseHotPixList(QVCamInfo* r, int camera, const char* text) {
  // Without text, a record or a valid camera, the camera's current list stays as it is.
  if (!text || !r || !validCamera(camera)) return;
  std::vector<int> list;
  // strtok_r writes terminators into its buffer, so a copy is split, not the caller's text.
  std::string copy(text);
  char* save = nullptr;
  for (char* token = strtok_r(copy.data(), " ,\n", &save); token; token = strtok_r(nullptr, " ,\n", &save)) {
    int n = 0;
    // One token that does not scan as an int keeps the previous list.
    if (!UTL_iScanInt(token, &n)) return;  // not a list: keep none
    // The text's indexes are 1-based and the stored ones 0-based, as State requires. INT_MIN is
    // kept because subtracting 1 would overflow; it fails the range check either way.
    list.push_back(n == INT_MIN ? n : n - 1);  // invalid either way; no wrap
  }
  // An empty or separator-only text also keeps the previous list.
  if (list.empty()) return;
  // Checks need the usable frame size; until it is known, indexes are stored unchecked. Worked: 4
  // x 3 usable pixels give a limit of 10, so 0-based indexes 1..10 pass, while 0 and 11 become 1.
  if (r->maxUsableCols > 0 && r->maxUsableRows > 0) {
    // Both neighbours are needed: the first and the last pixel cannot be listed.
    const int limit = r->maxUsableCols * r->maxUsableRows - 2;
    for (int& k : list) {
      if (k < 1 || k > limit) {
        fprintf(stderr, "%d is an invalid hot pixel index. Valid range: 1-%d. Setting to 1...\n", k, limit);
        k = 1;
      }
    }
  }
  // The new list replaces the old one only after every token has scanned.
  S().gpiHotPixels[camera - 1] = std::move(list);
}

namespace {
// One offset of the map, held to what its 16 bits can take.
int16_t pixelOffset(const char* token) {
  // strtol gives 0 for a token without a leading number. "40000" clamps to 32767 and "-40000" to
  // -32768 before the narrowing cast.
  const long v = strtol(token, nullptr, 10);
  return static_cast<int16_t>(std::clamp<long>(v, INT16_MIN, INT16_MAX));
}
}  // namespace

int iLoadPixelOffsets(int camera, const char* path, int16_t* map) {
  State& s = S();
  int count = 0;
  // A null or unopenable path reads nothing: count stays 0 and the map is untouched.
  if (FILE* fp = path ? fopen(path, "r") : nullptr) {
    char* line = nullptr;
    size_t room = 0;
    // POSIX getline reuses and grows one buffer for every line, freed once below.
    while (getline(&line, &room, fp) > 0) {
      char* save = nullptr;
      // Values are tab-separated. The newline stays in a line's last token, where strtol stops.
      for (char* token = strtok_r(line, "\t", &save); token; token = strtok_r(nullptr, "\t", &save)) {
        // Counting goes on past kMapValues, so an overlong file is told apart from a full one;
        // writes stop at the map's end. A null map only counts.
        if (count < kMapValues && map) map[count] = pixelOffset(token);
        ++count;
      }
    }
    free(line);
    fclose(fp);
  }
  const bool loud = QVCamGetVerbose() >= 3;
  // Exactly kMapValues values (2560 x 2160) enable subtraction. Any other count leaves
  // giOffsetsEnabled as it was.
  if (count == kMapValues) {
    s.giOffsetsEnabled = 1;
    if (loud) {
      vSay("Total number of pixel offsets parsed: %d\n", kMapValues);
      vSay("Pixel offset subtraction: enabled!\n");
    }
  } else if (loud) {
    vSay("Number of pixel offsets parsed is not equal to: %d\n", kMapValues);
    vSay("Pixel offset subtraction: disabled.\n");
  }
  // Returns 0 when the shared state has subtraction enabled, else 1.
  return s.giOffsetsEnabled ? 0 : 1;
}

int iReadBadPixelListFile(int list, const char* path, std::vector<PcoBadPixel>* entries, size_t capacity) {
  // Cleared first, so every failure returns an empty list.
  entries->clear();
  // A null path opens "", which fails and takes the error path.
  std::ifstream in(path ? path : "");
  if (!in) {
    vSay("Unable to open %s file!\n", path ? path : "");
    return 1;
  }
  for (std::string raw; std::getline(in, raw);) {
    const std::string line = rtrim(raw);
    // Blank lines, # comments and lines starting with a letter are skipped.
    if (line.empty() || line[0] == '#' || isalpha(static_cast<unsigned char>(line[0]))) continue;
    // A pixel line is x;y;list. Fields parse in base 0, so "0x1F" is hex and a leading 0 means
    // octal. Only the first three fields count, and missing ones stay 0.
    long field[3] = {};
    int fields = 0;
    std::string copy = line;
    char* save = nullptr;
    for (char* token = strtok_r(copy.data(), ";", &save); token && fields < 3; token = strtok_r(nullptr, ";", &save))
      field[fields++] = strtol(token, nullptr, 0);
    // A line without all three fields names no pixel.
    if (fields < 3 || field[2] != list) continue;
    // Only entries of the requested list count toward capacity. One too many refuses the whole
    // file instead of truncating it.
    if (entries->size() >= capacity) {
      vSay("iReadBadPixelListFile: %s holds more than %d entries of list %d; the file is refused.\n", path,
             static_cast<int>(capacity), list);
      entries->clear();
      return 1;
    }
    // The list number is not stored; each entry holds only x and y.
    entries->push_back(PcoBadPixel{static_cast<uint16_t>(field[0]), static_cast<uint16_t>(field[1])});
  }
  return 0;
}

int iWriteBadPixelListToFile(int list, const char* path, const PcoBadPixel* entries, int count, bool newFile) {
  // "w" truncates a new file; "a" appends to an existing one, or creates it.
  FILE* fp = path ? fopen(path, newFile ? "w" : "a") : nullptr;
  if (!fp) {
    vSay("iWriteBadPixelListToFile: Unable to open %s file!\n", path ? path : "");
    return 1;
  }
  // A new file starts with the header line. An append starts with an empty line, which the reader
  // skips.
  if (newFile)
    fprintf(fp, "%s\n", kListHeader);
  else
    fputc('\n', fp);
  // Written as x;y;list, the form iReadBadPixelListFile parses.
  for (int i = 0; i < count; ++i) fprintf(fp, "%d;%d;%d\n", entries[i].x, entries[i].y, list);
  // The stream's error flag is taken before fclose. A failing fclose also counts, since buffered
  // data may only be flushed there.
  const bool failed = ferror(fp) != 0;
  return (fclose(fp) != 0 || failed) ? 1 : 0;
}

int iWriteTopAndBottom(const char* path, const std::vector<PcoBadPixel>& top, const std::vector<PcoBadPixel>& bottom,
                       int* failedList) {
  // Written beside the file and renamed over it: a failure never leaves half a list.
  const std::string temporary = std::string(path) + ".new";
  // failedList is set before each step, so an early return names the list in progress: 1 when
  // creating the file or writing list 1, 0 for list 0 or the rename.
  if (failedList) *failedList = kListTop;
  if (iWriteBadPixelListToFile(kListTop, temporary.c_str(), top.data(), static_cast<int>(top.size()), true))
    return 1;
  if (failedList) *failedList = kListBottom;
  if (iWriteBadPixelListToFile(kListBottom, temporary.c_str(), bottom.data(), static_cast<int>(bottom.size()), false) ||
      rename(temporary.c_str(), path) != 0) {
    unlink(temporary.c_str());
    return 1;
  }
  if (failedList) *failedList = 0;
  return 0;
}

int iSortBadPixelListFile() {
  // Read, sorted and rewritten through iWriteTopAndBottom, so the file is replaced whole.
  const std::string path = sDataPath(kWorkingList);
  std::vector<PcoBadPixel> lists[2];
  if (!readTopAndBottom(path, kCameraListCapacity, &lists[kListTop], &lists[kListBottom],
                        "iSortBadPixelListFile: Failed to read bad pixel list %d from file!\n"))
    return 1;
  for (auto& l : lists)
    std::stable_sort(l.begin(), l.end(), [](const PcoBadPixel& a, const PcoBadPixel& b) {
      // Sorts by row, then column: (5,2),(9,1),(3,2) becomes (9,1),(3,2),(5,2). The stable sort
      // keeps equal pixels in file order.
      return a.y != b.y ? a.y < b.y : a.x < b.x;
    });
  // The helper's true maps to 0 and false to 1.
  return writeTopAndBottom(path, lists[kListTop], lists[kListBottom],
                           "iSortBadPixelListFile: Failed to write camera bad pixel list %d to file!\n")
             ? 0
             : 1;
}

int iRemoveDuplicateBadPixelsFromFile() {
  const std::string path = sDataPath(kWorkingList);
  std::vector<PcoBadPixel> lists[2];
  if (!readTopAndBottom(path, kCameraListCapacity, &lists[kListTop], &lists[kListBottom],
                        "iRemoveDuplicateBadPixelsFromFile: Failed to read bad pixel list %d from file!\n"))
    return 1;
  // std::unique drops only adjacent repeats, so it needs a sorted list. (3,2),(3,2),(5,2) becomes
  // (3,2),(5,2); (3,2),(5,2),(3,2) stays as it is.
  for (auto& l : lists) l.erase(std::unique(l.begin(), l.end(), sameXY), l.end());
  return writeTopAndBottom(path, lists[kListTop], lists[kListBottom],
                           "iRemoveDuplicateBadPixelsFromFile: Failed to write camera bad pixel list %d to file!\n")
             ? 0
             : 1;
}

int iConvertFromImageToCcdCoordinate() {
  State& s = S();
  // The frame size comes from the first camera's edge42 flag, whichever camera is being updated.
  const bool edge42 = s.gbEdge42[0] != 0;
  const int W = edge42 ? 2040 : 2560, H = edge42 ? 2048 : 2160;
  std::vector<PcoBadPixel> client;
  // The client file holds list-10 entries, at most kClientListCapacity of them including the size
  // entry.
  if (iReadBadPixelListFile(kListClient, sDataPath(kClientList).c_str(), &client, kClientListCapacity)) {
    vSay("iConvertFromImageToCcdCoordinate: Failed to read bad pixel list %d from file!\n", kListClient);
    return 1;
  }
  // The last entry is the image size, every other one a pixel.
  if (client.size() < 2) {
    vSay("iConvertFromImageToCcdCoordinate: the client list holds no pixels.\n");
    return 1;
  }
  const int w = client.back().x, h = client.back().y;
  // The image size must be nonzero and within the W x H frame.
  if (w == 0 || w > W || h == 0 || h > H) {
    vSay("iConvertFromImageToCcdCoordinate: Invalid image size read from file.\n");
    return 1;
  }
  std::vector<PcoBadPixel> lists[2];
  // Worked, with edge42 off (2560 x 2160) and w=2560, h=2160: pixel (10,20) gives cx=2550,
  // cy=2140. Since cy is at least 1080 it goes to list 1 at row 2160-2140-1 = 19. Pixel (10,2000)
  // gives cy=160 and goes to list 0 at row 1080-160-1 = 919.
  for (size_t i = 0; i + 1 < client.size(); ++i) {
    const int x = client[i].x, y = client[i].y;
    // Turned by 180 degrees and centred on the sensor.
    const int cx = w - x + W / 2 - w / 2, cy = h - y + H / 2 - h / 2;
    // A pixel whose turned position falls outside these bounds is reported and dropped; the others
    // still convert.
    if (cx < 0 || cx > W || cy < 0 || cy >= H) {
      vSay("iConvertFromImageToCcdCoordinate: pixel (%d,%d) lies outside the sensor, skipped.\n", x, y);
      continue;
    }
    // With edge42 set, the column is shifted by 16.
    const auto column = static_cast<uint16_t>(edge42 ? cx + 16 : cx);
    // Rows with cy below H/2 go to list 0 and the rest to list 1. Each list numbers its rows
    // 0..H/2-1 in reverse order of cy.
    if (cy < H / 2)
      lists[kListBottom].push_back(PcoBadPixel{column, static_cast<uint16_t>(H / 2 - cy - 1)});
    else
      lists[kListTop].push_back(PcoBadPixel{column, static_cast<uint16_t>(H - cy - 1)});
  }
  // The converted file is what the append and remove steps read.
  return writeTopAndBottom(sDataPath(kConvertedList), lists[kListTop], lists[kListBottom],
                           "iConvertFromImageToCcdCoordinate: Failed to write camera bad pixel list %d to file!\n")
             ? 0
             : 1;
}

int iRemoveBadListFromFile() {
  const std::string working = sDataPath(kWorkingList);
  std::vector<PcoBadPixel> converted[2], lists[2];
  const char* failure = "iRemoveBadListFromFile: Failed to read bad pixel list %d from list!\n";
  // The converted file is capped at the client capacity and the working file at the camera
  // capacity. Any read failure returns before anything is written.
  if (!readTopAndBottom(sDataPath(kConvertedList), kClientListCapacity, &converted[kListTop], &converted[kListBottom],
                        failure) ||
      !readTopAndBottom(working, kCameraListCapacity, &lists[kListTop], &lists[kListBottom], failure))
    return 1;
  // Each converted pixel is removed from the same-numbered list only, with every copy of it.
  // Pixels not present are ignored.
  for (int n : {kListTop, kListBottom}) {
    for (const PcoBadPixel& p : converted[n])
      lists[n].erase(std::remove_if(lists[n].begin(), lists[n].end(), [&](const PcoBadPixel& e) { return sameXY(e, p); }),
                     lists[n].end());
  }
  std::error_code ec;
  // Existence is checked again just before the rewrite, so a working list that has vanished is not
  // recreated.
  if (!std::filesystem::exists(working, ec)) {
    vSay("iRemoveBadListFromFile: Working %s file does not exist!\n", kWorkingList);
    return 1;
  }
  return writeTopAndBottom(working, lists[kListTop], lists[kListBottom],
                           "iRemoveBadListFromFile: Failed to rewrite bad pixel list %d to file!\n")
             ? 0
             : 1;
}

// The converted pixels added to the end of the working list.
static int iAppendBadListToFile() {
  const std::string working = sDataPath(kWorkingList);
  std::vector<PcoBadPixel> converted[2];
  if (!readTopAndBottom(sDataPath(kConvertedList), kClientListCapacity, &converted[kListTop], &converted[kListBottom],
                        "iAppendBadListToFile: Failed to read bad pixel list %d from list!\n"))
    return 1;
  std::error_code ec;
  // An append would create a missing working file, so its absence is refused first.
  if (!std::filesystem::exists(working, ec)) {
    vSay("iAppendBadListToFile: Working %s file does not exist!\n", kWorkingList);
    return 1;
  }
  // List 1 is appended, then list 0, each block after an empty line. Duplicates and order are left
  // to the sort and de-duplication in UpdateBadPixelList.
  for (int n : {kListTop, kListBottom}) {
    if (iWriteBadPixelListToFile(n, working.c_str(), converted[n].data(), static_cast<int>(converted[n].size()),
                                 false)) {
      vSay("iAppendBadListToFile: Failed to append bad pixel list %d to file!\n", n);
      return 1;
    }
  }
  return 0;
}

std::string sBackupName(int64_t utcSeconds) {
  const time_t t = static_cast<time_t>(utcSeconds);
  tm u{};
  // gmtime_r fills UTC fields without shared static storage. The name runs month, day, four-digit
  // year, then hour, minute and second, with seconds not zero-padded.
  gmtime_r(&t, &u);
  char name[64];
  snprintf(name, sizeof name, "bad_pixel_list_%02d%02d%d_%02d%02d%d.txt", u.tm_mon + 1, u.tm_mday, u.tm_year + 1900,
           u.tm_hour, u.tm_min, u.tm_sec);
  return name;
}

int iReadAndSaveBadPixelList(int camera) {
  // Named after the current UTC second, so a second backup within the same second replaces the
  // first.
  const std::string backup = sDataPath(sBackupName(static_cast<int64_t>(time(nullptr))).c_str());
  std::vector<PcoBadPixel> lists[2];
  int result = 0;
  for (int n : {kListTop, kListBottom}) {
    // Each buffer gets full capacity for the camera to fill. It is then cut to the reported count,
    // held within 0..capacity.
    lists[n].resize(kCameraListCapacity);
    int count = 0;
    const uint32_t err =
        Cam(camera).PCO_ReadBadPixelList(static_cast<uint16_t>(n), lists[n].data(), &count, kCameraListCapacity);
    if (err) {
      vReportPCOError("iReadBadPixelListFromCamera", "camera.PCO_ReadBadPixelList", err);
      vSay("iReadAndSaveBadPixelList: Failed to read camera bad pixel list %d!\n", n);
      result = 1;
      // A failed read ends the loop, and no backup is written.
      break;
    }
    lists[n].resize(static_cast<size_t>(std::clamp<int>(count, 0, kCameraListCapacity)));
  }
  if (result == 0)
    result = writeTopAndBottom(backup, lists[kListTop], lists[kListBottom],
                               "iReadAndSaveBadPixelList: Failed to write camera bad pixel list %d!\n")
                 ? 0
                 : 1;
  // The first backup ever made is kept as the factory list.
  const std::string factory = sDataPath(kFactoryList);
  std::error_code ec;
  if (!std::filesystem::exists(factory, ec)) {
    // copy_file with options none fails if the target exists, which the check above rules out. A
    // failure, e.g. no backup written, is only reported and leaves result unchanged.
    std::filesystem::copy_file(backup, factory, std::filesystem::copy_options::none, ec);
    if (ec) vSay("iReadAndSaveBadPixelList: unable to copy %s to %s (%s).\n", backup.c_str(), factory.c_str(),
                   ec.message().c_str());
  }
  return result;
}

int iWriteBadPixelListToCamera(int camera) {
  CPco_cl_com& cam = Cam(camera);
  int count = 0, maximum = 0;
  // The maximum reported for list 1 is applied to both lists.
  uint32_t err = cam.PCO_GetBadPixelNum(kListTop, &count, &maximum);
  if (err) {
    vReportPCOError("iWriteBadPixelListToCamera", "camera.PCO_GetBadPixelNum", err);
    return 1;
  }
  const std::string working = sDataPath(kWorkingList);
  std::vector<PcoBadPixel> top, bottom;
  if (iReadBadPixelListFile(kListTop, working.c_str(), &top, kCameraListCapacity)) {
    vSay("iWriteBadPixelListToCamera: Failed to read bad pixel list %d from list!\n", kListTop);
    return 1;
  }
  // An empty list 1 refuses the update; an empty list 0 is allowed.
  if (top.empty()) {
    vSay("iWriteBadPixelListToCamera: No bad pixels found on the list!\n");
    return 1;
  }
  if (static_cast<int>(top.size()) > maximum) {
    vSay("iWriteBadPixelListToCamera: Number of bad pixels on the list (%d)exceeds the maximum allowed(%d)!\n",
           static_cast<int>(top.size()), maximum);
    return 1;
  }
  if (iReadBadPixelListFile(kListBottom, working.c_str(), &bottom, kCameraListCapacity)) {
    vSay("iWriteBadPixelListToCamera: Failed to read bad pixel list %d from list!\n", kListBottom);
    return 1;
  }
  if (!bottom.empty()) {
    if (static_cast<int>(bottom.size()) > maximum) {
      vSay("iWriteBadPixelListToCamera: Number of bad pixels on the list (%d) exceeds the maximum allowed (%d)!\n",
             static_cast<int>(bottom.size()), maximum);
      return 1;
    }
    // The camera's lists are cleared only when list 0 has entries. With list 0 empty, both are
    // written without clearing.
    for (int n : {kListTop, kListBottom}) {
      err = cam.PCO_ClearBadPixelList(static_cast<uint16_t>(n));
      if (err) {
        vReportPCOError("iClearCameraBadPixelList", "camera.PCO_ClearBadPixelList", err);
        vSay("iWriteBadPixelListToCamera: Failed to clear camera bad pixel list!\n");
        return 1;
      }
    }
  } else {
    vSay("iWriteBadPixelListToCamera: No bad pixels found on the list!\n");
  }
  // List 1 is written first, and list 0 only if that succeeded. An error from either is reported
  // under one label.
  err = cam.PCO_WriteBadPixelList(kListTop, top.data(), static_cast<int>(top.size()));
  if (!err) err = cam.PCO_WriteBadPixelList(kListBottom, bottom.data(), static_cast<int>(bottom.size()));
  if (err) {
    vReportPCOError("iWriteBadPixelListToCamera", "camera.PCO_WriteBadPixelList", err);
    return 1;
  }
  return 0;
}

}  // namespace pcoedge

int PCOEdgeDriver::BackupBadPixelList(int camera) {
  if (!record(camera)) return 1;
  // Recording is stopped before the camera's lists are read; iRearmCamera below restarts it.
  const uint32_t err = Cam(camera).PCO_SetRecordingState(0);
  if (err) {
    vReportPCOError("BackupBadPixelList", "camera.PCO_SetRecordingState(0)", err);
    return 1;
  }
  if (iReadAndSaveBadPixelList(camera)) {
    vSay("BackupBadPixelList: Failed to read and save camera bad pixel list!\n");
    return 1;
  }
  if (iRearmCamera(camera, "BackupBadPixelList")) {
    vSay("BackupBadPixelList: Failed re-enable camera!\n");
    return 1;
  }
  return 0;
}

int PCOEdgeDriver::UpdateBadPixelList(int camera, int type) {
  if (!record(camera)) return 1;
  const uint32_t err = Cam(camera).PCO_SetRecordingState(0);
  if (err) {
    vReportPCOError("UpdateBadPixelList", "camera.PCO_SetRecordingState(0)", err);
    return 1;
  }
  // Type 0 only reworks the working list. Any nonzero type first converts the client list; 1 then
  // appends it and 2 removes it, while other values only convert.
  if (type != 0 && iConvertFromImageToCcdCoordinate()) {
    vSay("UpdateBadPixelList: Failed to convert image coordinates to ccd coordinates!\n");
    return 1;
  }
  if (type == 1 && iAppendBadListToFile()) {
    vSay("UpdateBadPixelList: Failed to append additional bad pixels to existing pixel list!\n");
    return 1;
  }
  if (type == 2 && iRemoveBadListFromFile()) {
    vSay("UpdateBadPixelList: Failed to remove additional bad pixels to existing pixel list!\n");
    return 1;
  }
  struct Step {
    OpStatus (*run)(int);
    const char* failure;
  };
  // Sorting must precede de-duplication, since unique merges only neighbours. The camera gets the
  // list only after both.
  const Step steps[] = {
      {[](int) { return OpStatus{iSortBadPixelListFile()}; }, "UpdateBadPixelList: Failed to sort bad pixel list!\n"},
      {[](int) { return OpStatus{iRemoveDuplicateBadPixelsFromFile()}; },
       "UpdateBadPixelList: Failed to remove duplicate pixels from bad pixel list file!\n"},
      {[](int c) { return OpStatus{iWriteBadPixelListToCamera(c)}; },
       "UpdateBadPixelList: Failed to write new bad pixel list to camera!\n"},
      {[](int c) { return OpStatus{iRearmCamera(c, "UpdateBadPixelList")}; },
       "UpdateBadPixelList: Failed re-enable camera!\n"},
  };
  // Stops at the first failing step and prints its message; later steps do not run.
  for (const Step& step : steps) {
    if (!step.run(camera).ok()) {
      vSay("%s", step.failure);
      return 1;
    }
  }
  return 0;
}

int PCOEdgeDriver::SetBadPixelCorrectionMode(int camera, int mode) {
  if (!record(camera)) return 1;
  CPco_cl_com& cam = Cam(camera);
  int result = 0;
  // Only 0, 1 and 256 are accepted. An invalid mode skips the camera calls but still reaches the
  // rearm below and returns 1.
  if (mode != 0 && mode != 1 && mode != 256) {
    vSay("SetBadPixelCorrectionMode: Invalid entry!\n");
    result = 1;
  } else {
    uint32_t err = cam.PCO_SetRecordingState(0);
    if (err) {
      vReportPCOError("SetBadPixelCorrectionMode", "camera.PCO_SetRecordingState(0)", err);
      return 1;
    }
    // For 256 the correction mode is set to 0 before the hot-pixel mode.
    if (mode == 256) {
      err = cam.PCO_SetCorrectionMode(0);
      if (err) {
        vReportPCOError("SetBadPixelCorrectionMode", "camera.PCO_SetCorrectionMode(0)", err);
        return 1;
      }
    }
    err = cam.PCO_SetHotPixelMode(static_cast<uint16_t>(mode));
    if (err) {
      vReportPCOError("SetBadPixelCorrectionMode", "PCO_SetHotPixelMode()", err);
      return 1;
    }
    uint16_t value = 0;
    // Both modes are read back and printed, and vReportPCOError gets every code, 0 included. Only
    // the hot-pixel read decides the result.
    vReportPCOError("SetBadPixelCorrectionMode", "PCO_GetCorrectionMode()", cam.PCO_GetCorrectionMode(&value));
    vSay("Correction mode: %d\n", value);
    err = cam.PCO_GetHotPixelMode(&value);
    vReportPCOError("SetBadPixelCorrectionMode", "PCO_GetHotPixelMode()", err);
    vSay("Hot pixel  mode: %d\n", value);
    result = err ? 1 : 0;
    if (mode == 256) vSay("Warning: Please restart RK when finished to resume normal camera operation!\n");
  }
  if (iRearmCamera(camera, "SetBadPixelCorrectionMode")) {
    vSay("SetBadPixelCorrectionMode: Failed to re-enable camera!\n");
    return 1;
  }
  return result;
}

int PCOEdgeDriver::GetBadPixelListInfo(int camera) {
  if (!record(camera)) return 1;
  CPco_cl_com& cam = Cam(camera);
  int top = 0, bottom = 0, maximum = 0;
  // Each query fills maximum, and the second overwrites the first.
  uint32_t err = cam.PCO_GetBadPixelNum(kListTop, &top, &maximum);
  if (err) {
    vReportPCOError("GetBadPixelListInfo", "PCO_GetBadPixelNum()", err);
    return 1;
  }
  vSay("     Number of pixels Top: %d    Max allowed: %d\n", top, maximum);
  err = cam.PCO_GetBadPixelNum(kListBottom, &bottom, &maximum);
  if (err) {
    vReportPCOError("GetBadPixelListInfo", "PCO_GetBadPixelNum()", err);
    return 1;
  }
  vSay("  Number of pixels Bottom: %d    Max allowed: %d\n", bottom, maximum);
  vSay("   Total number of pixels: %d\n", top + bottom);
  uint16_t mode = 0;
  err = cam.PCO_GetHotPixelMode(&mode);
  vReportPCOError("GetBadPixelListInfo", "PCO_GetHotPixelMode()", err);
  vSay("Hot pixel correction mode: %d\n", mode);
  // Once both counts are read, only the hot-pixel mode read decides the result.
  return err ? 1 : 0;
}
