#pragma once
// The focus-tracking board's behaviour, shared by the board the controller simulates in its
// own process and by qvsim's "sfio" device: the answers to its commands and the traces it
// returns at a given Z, interpolated from a table of window intensities against Z.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

class SfioBoardModel {
 public:
  static constexpr int kWindows = 10;
  static constexpr int kTraceRepeat = 25;
  using Row = std::array<double, 1 + kWindows>;  // Z, then windows 1..10
  using Intensities = std::array<double, kWindows>;

  // What the board remembers between commands: the value "sbv" stores and "gbv" reports,
  // and the counter "get_adc1" reports and then increases.
  struct Memory {
    int boardValue = 0;
    int adcCounter = 0;
  };

  // Loads the sweep rows of sweepFile: lines of exactly 11 comma-separated fields
  // (backslash escapes, double quotes), a field that is not a number counting as 0. Fewer
  // than two rows make no segment, and the built-in table serves instead.
  explicit SfioBoardModel(const std::string& sweepFile);

  // One command, its prefix compared without regard to case: appends the answer to the
  // reply text and, for "send_trace", replaces the data list with the trace at z. The
  // result is the data list's size.
  int transfer(const char* command, double z, Memory& memory, std::vector<char>& replyText,
               std::vector<uint16_t>& data) const;

  // The window intensities at z: from the loaded rows (ascending Z), else from the built-in
  // table (descending Z); beyond either end along the end segment.
  Intensities interpolateSweep(double z) const;
  const std::vector<Row>& rows() const { return rows_; }
  // The built-in table: 2001 rows from Z = +20 down to -20 in steps of 0.02.
  static const std::vector<Row>& builtInSweep();

 private:
  std::vector<Row> rows_;
};
