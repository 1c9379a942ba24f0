/*
 * Simulates a board that answers text commands. transfer picks the command by a case-insensitive
 * prefix, writes an acknowledgement, a value or "!" into replyText, and for send_trace fills data
 * with 16-bit samples. The samples are window intensities interpolated at the caller's Z from a
 * sweep table, which is loaded from a comma-separated file or generated when the file gives fewer
 * than two rows. State that lasts across commands lives in the caller's Memory.
 */
#include "common/sfio_model.h"

#include <strings.h>

#include <algorithm>
#include <boost/tokenizer.hpp>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

// Adds text without its terminator; withNul then appends one NUL, so a reply can hold several
// terminated parts.
void append(std::vector<char>& out, const char* text, bool withNul = false) {
  out.insert(out.end(), text, text + strlen(text));
  if (withNul) out.push_back('\0');
}

bool hasPrefix(const char* command, const char* prefix) { return strncasecmp(command, prefix, strlen(prefix)) == 0; }

std::vector<SfioBoardModel::Row> loadSweep(const std::string& path) {
  std::vector<SfioBoardModel::Row> rows;
  std::ifstream in(path);
  std::string line;
  boost::escaped_list_separator<char> separator('\\', ',', '"');
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    try {
      boost::tokenizer<boost::escaped_list_separator<char>> tokens(line, separator);
      fields.assign(tokens.begin(), tokens.end());
    } catch (const boost::escaped_list_error&) {
      continue;  // a broken escape or quote: not a row
    }
    // Only lines with exactly one field per Row element count; a field that is not a number
    // becomes 0 through strtod.
    if (fields.size() != std::tuple_size_v<SfioBoardModel::Row>) continue;
    SfioBoardModel::Row row;
    for (size_t i = 0; i < row.size(); ++i) row[i] = strtod(fields[i].c_str(), nullptr);
    rows.push_back(row);
  }
  return rows;
}

SfioBoardModel::Intensities between(const SfioBoardModel::Row& a, const SfioBoardModel::Row& b, double z) {
  SfioBoardModel::Intensities out;
  double span = b[0] - a[0];
  // t runs from 0 at a to 1 at b and leaves that range outside them. For example, a at Z 0, b at Z
  // 10 and z 2.5 give t 0.25.
  double t = span != 0 ? (z - a[0]) / span : 0;  // two rows at one Z: the first one's values
  for (int w = 0; w < SfioBoardModel::kWindows; ++w) out[w] = a[w + 1] + (b[w + 1] - a[w + 1]) * t;
  return out;
}

// An intensity as the board's 16-bit sample: cut to an integer, then to 16 bits.
uint16_t sample(double v) {
  if (std::isnan(v)) return 0;
  v = std::fmax(std::fmin(v, static_cast<double>(INT_MAX)), static_cast<double>(INT_MIN));
  // Truncates toward zero, then keeps the low 16 bits: 70000.9 gives 4464 and -1 gives 65535.
  return static_cast<uint16_t>(static_cast<int>(v));
}

}  // namespace

const std::vector<SfioBoardModel::Row>& SfioBoardModel::builtInSweep() {
  static const std::vector<Row> table = [] {
    // Each window: a level that runs linearly between its values at Z = +20, 0 and -20,
    // raised tenfold in a peak of its own.
    static const double kPeak[kWindows] = {0.16, -2.74, 6.5, -5.2, 9.8, -14.0, -9.40, 3.28, -0.62, 1.4};
    static const Row kTelling[3] = {
        {20, 335.429, 482.429, 1067.14, 250.714, 307.143, 653.286, 544.429, 285.714, 451.286, 351},
        {0, 10993.7, 5807.14, 1460.57, 792.571, 2387.71, 1523.14, 2064.14, 1993.29, 12507.9, 6577.57},
        {-20, 338.571, 772.429, 2870.86, 219.429, 272.571, 5030.86, 5272.86, 245.143, 503, 287.571}};
    constexpr double kRaise = 9.0, kWidth = 1.5;
    auto gain = [&](int w, double z) {
      double d = (z - kPeak[w]) / kWidth;
      return 1.0 + kRaise * std::exp(-0.5 * d * d);
    };
    std::vector<Row> rows(2001);
    for (int k = 0; k <= 2000; ++k) {
      Row& r = rows[k];
      // Z falls from +20 at k 0 to -20 at k 2000 in steps of 0.02. Each segment divides out the
      // gain at its two anchor Z values, interpolates linearly and multiplies by the gain at the
      // row's Z, so k 500 lies at Z 10, halfway through the first segment.
      r[0] = (1000 - k) / 50.0;
      int seg = k < 1000 ? 0 : 1;  // +20..0 or 0..-20
      double t = (k - 1000 * seg) / 1000.0;
      for (int w = 0; w < kWindows; ++w) {
        double from = kTelling[seg][w + 1] / gain(w, kTelling[seg][0]);
        double to = kTelling[seg + 1][w + 1] / gain(w, kTelling[seg + 1][0]);
        r[w + 1] = (from + (to - from) * t) * gain(w, r[0]);
      }
    }
    // The anchor rows take the given values exactly; the computation reaches them only up to
    // rounding.
    rows[0] = kTelling[0];
    rows[1000] = kTelling[1];
    rows[2000] = kTelling[2];
    return rows;
  }();
  return table;
}

SfioBoardModel::SfioBoardModel(const std::string& sweepFile) : rows_(loadSweep(sweepFile)) {
  // Fewer than two rows cannot form a pair, so the file sweep is dropped and interpolateSweep uses
  // the built-in one.
  if (rows_.size() < 2) rows_.clear();
}

SfioBoardModel::Intensities SfioBoardModel::interpolateSweep(double z) const {
  if (!rows_.empty()) {
    size_t last = rows_.size() - 2;
    size_t i = 0;
    while (i < last && !(rows_[i + 1][0] > z)) ++i;
    return between(rows_[i], rows_[i + 1], z);
  }
  const std::vector<Row>& table = builtInSweep();
  size_t last = table.size() - 2;
  size_t i = 0;
  while (i < last && !(z > table[i + 1][0])) ++i;
  return between(table[i], table[i + 1], z);
}

int SfioBoardModel::transfer(const char* command, double z, Memory& memory, std::vector<char>& replyText,
                             std::vector<uint16_t>& data) const {
  if (!command) command = "";
  if (hasPrefix(command, "bme") || hasPrefix(command, "afc") || hasPrefix(command, "af,") ||
      hasPrefix(command, "afi")) {
    append(replyText, "~");
  } else if (hasPrefix(command, "sbv")) {
    append(replyText, "~");
    if (strlen(command) > 6) {
      long v = strtol(command + 6, nullptr, 10);
      // Takes the number from the seventh character on, clamped to int range; a shorter command
      // leaves boardValue unchanged.
      memory.boardValue = static_cast<int>(std::max<long>(INT_MIN, std::min<long>(INT_MAX, v)));
    }
  } else if (hasPrefix(command, "sysinf")) {
    append(replyText, "~3.141", true);
  } else if (hasPrefix(command, "get_adc1")) {
    char text[32];
    snprintf(text, sizeof text, "%d\n", memory.adcCounter);
    append(replyText, text, true);
    append(replyText, "~");
    // Wraps instead of overflowing after 2^31 requests.
    memory.adcCounter = memory.adcCounter == INT_MAX ? 0 : memory.adcCounter + 1;
  } else if (hasPrefix(command, "send_trace")) {
    Intensities v = interpolateSweep(z);
    data.clear();
    for (double x : v) data.insert(data.end(), kTraceRepeat, sample(x));
  } else if (hasPrefix(command, "gbv")) {
    char text[32];
    snprintf(text, sizeof text, "~%d", memory.boardValue);
    append(replyText, text);
  } else {
    append(replyText, "!");
  }
  // Returns the size of data, which only send_trace changes; for every other command it is
  // whatever the caller's vector already held.
  return static_cast<int>(data.size());
}
