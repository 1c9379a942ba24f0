// Exports: the configuration record, the real-time log, EPROM versions and capabilities.
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "stagelib/tm_library.h"

namespace {

const char* const kUnitTexts[] = {"LML", "CM", "MM", "MI", "NM", "I", "ML", "UI"};

// The int form of an EPROM version: major * 256 + minor, the minor digits taken with 101
// so that 3.07 gives 7 despite its binary fraction. The version is the controller's text,
// so an absurd one is held to the int range.
int versionInt(double version) {
  double major = std::trunc(version);
  int64_t value = int64_t{TM_iTruncate(major)} * 256 + TM_iTruncate((version - major) * 101);
  return value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);
}

// One step of the configuration record: 1 after a failed exchange (message given), else
// the interpretation of the reply (0 with *value at its value text, -1, -2, -3).
int recordStep(TmLink& link, const char* word, int channel, const char** value) {
  if (!link.format("%s,%d", word, channel) || link.exchange() < 0) return 1;
  return link.parseValue(channel, value);
}

}  // namespace

extern "C" {

int tm_read_cnfgdata(TmCnfgData* data) {
  if (!data) return -1;
  TmLink& link = TM_link();
  int channel = data->channel;
  *data = TmCnfgData{};
  data->channel = channel;
  if (channel < 1 || channel > link.channelCount() || link.eprom(channel) < 0) return 1;

  // The code of the latest step that got a bad reply; it surfaces only when the position
  // or the units exchange fails.
  int code = -1;
  const char* value;
  int step = recordStep(link, "RS", channel, &value);
  if (step < 0) code = -2;
  if (step == 0) data->parked = strcmp(value, "PK") == 0 ? 1 : 0;

  step = recordStep(link, "RP", channel, &value);
  if (step == 1) return code;
  if (step == -1) return -3;
  if (step < 0) code = -3;
  if (step == 0) data->position = TM_iTruncate(TM_dReal(value));

  struct Field {
    const char* word;
    int code;
    int32_t* intOut;
    double* realOut;
  };
  const Field fields[] = {{"RSTP", -4, &data->stepsPerRev, nullptr},
                          {"RUSTP", -5, &data->microsteps, nullptr},
                          {"RGAIN", -6, nullptr, &data->gain},
                          {"RRES", -7, nullptr, &data->resolution}};
  for (const Field& f : fields) {
    step = recordStep(link, f.word, channel, &value);
    if (step < 0) code = f.code;
    if (step == 0 && f.intOut) *f.intOut = TM_iDecimal(value);
    if (step == 0 && f.realOut) *f.realOut = TM_dReal(value);
  }

  step = recordStep(link, "RU", channel, &value);
  if (step == 1) return code;
  if (step < 0) return -8;
  for (int i = 0; i < static_cast<int>(sizeof kUnitTexts / sizeof kUnitTexts[0]); ++i)
    if (strcmp(value, kUnitTexts[i]) == 0) data->unitsIndex = i;
  data->reserved[0] = data->reserved[1] = 0;
  return 1;
}

int tm_write_cnfgdata(TmCnfgData* data) {
  if (data) fputs("tm_write_cnfgdata: is not implemented.\n", stderr);
  return 0;
}

int tm_read_rtlog(int channel, int column, double* values, unsigned* count) {
  TmLink& link = TM_link();
  if (!link.validChannel(channel)) return -1;
  if (!count || *count == 0 || !values) return -1;
  if (!link.format("rtlog,%d,%d", channel, column) || link.exchange(false) < 0) return -1;
  // "~N": the number of samples; each then comes as a reply of its own to an empty command.
  int samples = link.reply()[0] ? TM_iDecimal(link.reply() + 1) : 0;
  if (samples < 0) samples = 0;
  unsigned capacity = *count;
  unsigned stored = 0;
  link.clearCommand();
  bool cut = false;
  for (int i = 0; i < samples && !cut; ++i) {
    cut = link.exchange(false) < 0;
    if (!cut && static_cast<unsigned>(i) < capacity) values[stored++] = TM_dReal(link.reply());
  }
  // The values that came, never the length the controller announced: a log cut short ends
  // where its samples stopped, and the slots after them hold nothing of it.
  *count = stored;
  // The log's closing reply. The samples are in already; one that never comes is thrown away
  // as late input before the next exchange. A log cut short has no end to wait for: waiting
  // would count a second failure and take the controller for silent.
  if (!cut) (void)link.exchange(false);
  return 0;
}

int tm_read_eprom_version2(int channel, double* version) {
  TmLink& link = TM_link();
  if (version) *version = 0.0;
  if (!link.inRange(channel)) return -1;
  if (version) *version = link.eprom(channel);
  return 0;
}

double tm_get_eprom_version2(int channel) { return TM_valueOr(tm_read_eprom_version2, channel, -1.0); }

int tm_read_eprom_version(int channel, int* version) {
  TmLink& link = TM_link();
  if (!link.inRange(channel)) return -1;
  if (version) *version = link.eprom(channel) > 0 ? versionInt(link.eprom(channel)) : 0;
  return 0;
}

int tm_get_eprom_version(int channel) { return TM_valueOr(tm_read_eprom_version, channel, -1); }

int tm_get_capability(int channel, int kind, double* value) {
  TmLink& link = TM_link();
  if (!link.validChannel(channel)) return 0;
  double v = link.eprom(channel);
  switch (kind) {
    case 1:
      if (value) *value = v < 5.0 ? 4.0 : 1e-38;
      return 1;
    case 2:
      return v >= 3.04;
    case 3:
    case 4:
    case 6:
      return v >= 5.0;
    case 5:
      return v >= 3.0;
    case 7:
      return v >= 3.07;
    default:
      fprintf(stderr, "tm_get_capability %d: %d is an unrecognized capability.\n", channel, kind);
      return 0;
  }
}

}  // extern "C"
