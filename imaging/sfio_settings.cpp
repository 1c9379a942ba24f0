// The focus board's settings section, its sweep files and the sweep table.
#include <strings.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/cfg.h"
#include "common/config_section.h"
#include "common/utl_log.h"
#include "controller/simusb.h"
#include "imaging/sfio.h"

// Holds the defaults until SFIO_iReadConfig runs; each key missing from the section keeps the
// value already here.
SfioSettings g_SfioSettings;
std::vector<SfioSweepRow> g_SfioSweep;

namespace {

constexpr const char* kSection = "Sharpwell Auto Focus";
constexpr size_t kMaxSweepId = 64;

// Opened fresh on every call, so a change to the file is seen by the next read or write.
ConfigSection section() { return ConfigSection(CFG_sGetConfigFileName(), kSection); }

// A whole decimal number, blanks (a CR too) around it allowed.
bool wholeNumber(const std::string& text, double* out) {
  const char* p = text.c_str();
  char* end;
  double v = strtod(p, &end);
  // "nan" and "inf" read as numbers, and an overflow as an infinity: none is a sweep value.
  if (end == p || !std::isfinite(v)) return false;
  while (isspace(static_cast<unsigned char>(*end))) ++end;
  // Trailing blanks are skipped first, so "12.5\r" passes while "12.5x" fails.
  if (*end) return false;
  *out = v;
  return true;
}

// The line's fields at every ",": false unless there are exactly 11 numbers.
bool parseRow(const std::string& line, SfioSweepRow* row) {
  double fields[1 + SFIO_WINDOWS];
  size_t count = 0, at = 0;
  for (;;) {
    size_t next = line.find(',', at);
    // Checked before the field is parsed, so a twelfth field is refused before it could be written
    // past the end of fields.
    if (count == 1 + SFIO_WINDOWS) return false;
    std::string field = line.substr(at, next == std::string::npos ? std::string::npos : next - at);
    if (!wholeNumber(field, &fields[count++])) return false;
    if (next == std::string::npos) break;
    at = next + 1;
  }
  if (count != 1 + SFIO_WINDOWS) return false;
  row->position = fields[0];
  for (int w = 0; w < SFIO_WINDOWS; ++w) row->values[w] = fields[1 + w];
  return true;
}

// Each row from index e/2 on takes the mean of the e rows that end e/2 rows after it.
void smooth(std::vector<SfioSweepRow>& rows, int e) {
  // A width of 2 or less, or fewer rows than the width, leaves the table unchanged.
  if (e <= 2 || rows.size() < static_cast<size_t>(e)) return;
  // Means are taken from this copy, so a row already smoothed never feeds a later mean.
  const std::vector<SfioSweepRow> read = rows;
  for (size_t i = static_cast<size_t>(e) - 1; i < read.size(); ++i) {
    FocusSample sum;
    for (size_t k = i + 1 - static_cast<size_t>(e); k <= i; ++k) sum += read[k].values;
    // With e = 5, i = 4 writes row 2 with the mean of rows 0..4; rows 0, 1 and the last two keep
    // their raw values.
    rows[i - static_cast<size_t>(e / 2)].values = sum / e;
  }
}

}  // namespace

int SFIO_iReadConfig() {
  UTL_vLogWrite("Reading Sharpwell Auto Focus configuration...\n", 1);
  ConfigSection sec = section();
  if (sec.exists()) {
    SfioSettings& s = g_SfioSettings;
    s.type = sec.getInt("Type", s.type);
    s.velocity = sec.getDouble("Velocity", 0);
    s.windowFraction = sec.getDouble("Window Fraction", s.windowFraction);
    // The file holds milliseconds and the setting seconds: 250 becomes 0.25. The default is scaled
    // up first so it survives the division.
    s.maxSampleWait = sec.getDouble("Max Sample Wait", s.maxSampleWait * 1000) / 1000;
    s.wheelOffset = sec.getInt("Wheel Offset", s.wheelOffset);
    s.windowOffset = sec.getInt("Window Offset", s.windowOffset);
    s.normalizeMeasure = sec.getInt("Normalize Measure", s.normalizeMeasure);
    s.damper = sec.getDouble("Damper", s.damper);
    s.zLmc = sec.getDouble("Z LMC", s.zLmc);
    s.filterWidth = sec.getInt("Filter Width", s.filterWidth);
    s.laserPower = sec.getInt("Laser Power", s.laserPower);
    s.curveFactor = sec.getDouble("Curve Factor", s.curveFactor);
    s.checkThreshold = sec.getDouble("Check Threshold", s.checkThreshold);
    s.moveLimit = sec.getDouble("Move Limit", s.moveLimit);
    s.lutMethod = sec.getInt("LUT Method", s.lutMethod);
  }
  // A type of 0 leaves the board neither enabled nor simulated, and nothing is logged for it.
  if (g_SfioSettings.type > 0) {
    UTL_vLogWrite(" - Sharpwell Auto Focus Enabled...\n", 1);
  } else if (g_SfioSettings.type < 0) {
    UTL_vLogWrite(" - Sharpwell Auto Focus Simulation Enabled...\n", 1);
    SIMUSB_vSelectSimulation();
  }
  return 0;
}

int SFIO_iWriteWheelOffset(int offset) {
  ConfigSection sec = section();
  // Without the section nothing is written and 0 comes back.
  if (!sec.exists()) return 0;
  UTL_vLogWrite("Writing to Config File...\n", 1);
  return sec.setInt("Wheel Offset", offset) ? 1 : 0;
}

int SFIO_iWriteWindowOffset(int offset) {
  ConfigSection sec = section();
  if (!sec.exists()) return 0;
  UTL_vLogWriteF(1, "Writing offset %d to Config File...\n", offset);
  return sec.setInt("Window Offset", offset) ? 1 : 0;
}

bool SFIO_bPlainSweepId(const char* id) {
  size_t n = id ? strlen(id) : 0;
  // Allows 1 to 64 characters and refuses "..", so the id stays a single name inside the sweep
  // folder.
  if (n == 0 || n > kMaxSweepId || strstr(id, "..")) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(id[i]);
    if (!isalnum(c) && c != '_' && c != '-' && c != '.') return false;
  }
  return true;
}

std::string SFIO_sSweepPath(const char* id) {
  std::filesystem::path folder = std::filesystem::path(CFG_sGetRootFolder()) / "data" / "sfio";
  std::error_code ec;
  // A folder that cannot be made is only noticed when the file is opened.
  std::filesystem::create_directories(folder, ec);
  std::string name = id ? id : "";
  const char* suffix = "W.csv";
  size_t n = strlen(suffix);
  // The suffix match ignores case: "runw.CSV" is kept as it is, while "run" becomes "runW.csv".
  bool hasSuffix = name.size() >= n && strcasecmp(name.c_str() + name.size() - n, suffix) == 0;
  if (!hasSuffix) name += suffix;
  return (folder / name).string();
}

int SFIO_iReadSweep(const char* id, int filterWidth) {
  g_SfioSweep.clear();
  std::ifstream in(SFIO_sSweepPath(id));
  std::string line;
  SfioSweepRow row;
  while (std::getline(in, line) && parseRow(line, &row)) g_SfioSweep.push_back(row);
  smooth(g_SfioSweep, filterWidth);
  return static_cast<int>(g_SfioSweep.size());
}

void SFIO_vWriteSampleRow(FILE* stream, double position, const FocusSample& values) {
  if (!stream) return;
  fprintf(stream, "%g", position);
  for (double v : values.v) fprintf(stream, ",%g", v);
  fputc('\n', stream);
  // Flushed after each row, so the rows already written stay in the file even if the program stops
  // part-way.
  fflush(stream);
}

void SFIO_vWriteTraceRow(FILE* stream, double position, const std::vector<uint16_t>& words) {
  if (!stream) return;
  fprintf(stream, "%g", position);
  for (uint16_t w : words) fprintf(stream, ",%u", static_cast<unsigned>(w));
  fputc('\n', stream);
  fflush(stream);
}
