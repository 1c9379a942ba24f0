/*
 * Stage controller model. Each USB command ending in CR goes through answer, which serves VER and
 * the checksum mode, then parses word, glued digits, channel and fields. answer records
 * violations, applies the refuse and mute rules and leaves the rest to execute. Channels keep
 * motion as data: a move stores origin, distance, speed and start time, and settle works out from
 * clock_ whether it has ended at an index, a wheel flag, an end of travel or its target. Power
 * channels may carry a turret Ring that turns with elapsed time. control adds rules and forces
 * faults; configure sets whole-device options.
 */
#include "sim/sim_tm32.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "sim/sim_text.h"

namespace {

// Bits of the word RS reports. kBusy is never kept in flags; status() derives it from moving,
// stayBusy or a homing ring.
constexpr uint32_t kBusy = 0x1, kLeftLimit = 0x2, kRightLimit = 0x4, kAbsLeft = 0x10, kAbsRight = 0x40,
                   kIndexSwitch = 0x80, kParked = 0x100, kMoveLength = 0x200, kEncoderError = 0x400,
                   kResetInterlock = 0x800, kMiddleLimit = 0x20;
// Bits of a channel's limitType (WLIME) naming the switches it has. Ring::advance gives the whole
// values 3 and 8 meanings of their own.
constexpr int kMinLimit = 1, kMaxLimit = 2, kIndexLimit = 4;
// The bits a request may set or clear (those of the status word); busy has its own request.
constexpr uint32_t kSettableBits = 0xFFE;
// How long the controller takes to measure the encoder counts per step.
constexpr double kMeasureSeconds = 0.2;
constexpr int kMaxUnits = 32;
constexpr int kMaxRtlog = 100000;
// The mirror turret ring: six detents, 0.2 s from one to the next, limit bits within 0.05
// of a detent.
constexpr int kDetents = 6;
constexpr double kSecondsPerDetent = 0.2;
constexpr double kDetentWindow = 0.05;

// Monotonic seconds, so moves never run backwards; every timing read goes through clock_.
double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A whole decimal int, blanks around it allowed.
bool toInt(const std::string& text, int* out) {
  const char* p = text.c_str();
  char* end;
  errno = 0;
  long v = strtol(p, &end, 10);
  while (*end == ' ') ++end;
  // Unlike sim_sfio's toInt, this accepts trailing blanks: " 12 " passes and "12a" does not.
  if (end == p || *end || errno == ERANGE || v < -2147483647L || v > 2147483647L) return false;
  *out = static_cast<int>(v);
  return true;
}

// A whole finite decimal real, blanks around it allowed ("%12.3f" pads with blanks).
bool toReal(const std::string& text, double* out) {
  const char* p = text.c_str();
  char* end;
  double v = strtod(p, &end);
  while (*end == ' ') ++end;
  if (end == p || *end || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

// A mask in C notation (0x400, 1024).
bool toMask(const std::string& text, uint32_t* out) {
  char* end;
  unsigned long v = strtoul(text.c_str(), &end, 0);
  // Base 0 makes "0x400" and "1024" the same mask. A leading '-' is refused, because strtoul would
  // otherwise wrap the value.
  if (text.empty() || *end || text[0] == '-' || v > 0xFFFFFFFFUL) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

std::string real(double v, int decimals) {
  char text[64];
  snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

std::string number(double v) {
  char text[64];
  snprintf(text, sizeof text, "%g", v);
  return text;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return text;
}

bool onOff(const std::string& text, bool* out) {
  std::string u = upper(text);
  if (u != "ON" && u != "OFF") return false;
  *out = u == "ON";
  return true;
}

}  // namespace

// One command: its word ("MA", "WA", "RTLOG"...), the digits glued to it (the ramp index
// of "WA3,2,...", the channel of "S3") and its comma-separated fields.
struct SimTm32::Parsed {
  std::string word;
  std::string suffix;
  std::vector<std::string> fields;
  int channel = 0;  // the channel it addresses; 0 for none
};

SimTm32::SimTm32(std::string name)
    : SimUsbDevice("tm32", std::move(name), USBCTL_GUID_TM32, 128), clock_(steadySeconds) {}

// ---- motion ----

double SimTm32::Channel::progress(double now) const {
  // Covered distance grows at constant speed from moveStart and is capped at the move's length.
  // With speed 10, 0.3 s and a distance of -5 it is min(5, 3) = 3.
  return std::min(std::fabs(moveDistance), moveSpeed * std::max(0.0, now - moveStart));
}

void SimTm32::Channel::finish(double done) {
  double dir = moveDistance < 0 ? -1 : 1;
  // mechanical is where the motor really stands; offset is counted position minus mechanical
  // position.
  double mechanical = moveFrom - offset + dir * done;
  if (!turnsPastEnds()) mechanical = std::clamp(mechanical, travelMin, travelMax);
  position = moveFrom + dir * done;
  // Example: with travel 0..10 and offset 0, a +15 move from 0 clamps mechanical to 10. position
  // becomes 15 and offset 5, so the counter runs ahead of the motor.
  offset = position - mechanical;  // a stall against an end loses the steps beyond it
  moving = false;
}

// Used only by checkViolations, on a target in counted units; offset converts it to mechanical.
bool SimTm32::Channel::targetSound(double target) const {
  const double mechanical = target - offset;
  if (mechanical >= travelMin && mechanical <= travelMax) return true;
  if (turnsPastEnds()) return true;
  const bool below = mechanical < travelMin;
  const bool endStops = limitType != 0 || encoder;
  // A limit search, however far beyond the end it is aimed: the switch of that end stops it
  // there, or a switch or the encoder does while the controller has widened its own
  // boundaries past the end for the search (out of one, they keep its moves within travel).
  if ((limitType & (below ? kMinLimit : kMaxLimit)) != 0) return true;
  if (endStops && absLeft < absRight && target >= absLeft && target <= absRight) return true;
  const double beyond = below ? travelMin - mechanical : mechanical - travelMax;
  // Past an end that a switch or the encoder stops, a target still counts as sound when it lies
  // within one travel width. With travel 0..100 and only the encoder, -60 is sound and -150 is
  // not.
  return endStops && beyond < travelMax - travelMin;
}

bool SimTm32::Channel::turnsPastEnds() const {
  // A wheel, or an index-only channel without an encoder, has no ends: moves are not clamped and
  // no end stops them.
  return wheel || (hasIndex && (limitType & ~kIndexLimit) == 0 && !encoder);
}

// Distance ahead to the next wheel flag in the direction of travel; HUGE_VAL without a wheel or
// without the switch on that side.
double SimTm32::Channel::toFlag(double from, double dir) const {
  const bool switchOn = (limitType & (dir < 0 ? kMinLimit : kMaxLimit)) != 0;
  if (!wheel || !switchOn) return HUGE_VAL;
  // The first flag strictly beyond from: a wheel standing on its flag leaves it.
  const double turns = (from - flag) / turn;
  // With turn 10 and flag 2, starting from 15: forward, turns = 1.3 and k = 2, so the flag is 7
  // ahead; backward, k = 1, so it is 3 ahead.
  const double k = dir < 0 ? std::ceil(turns) - 1 : std::floor(turns) + 1;
  double at = (flag + k * turn - from) * dir;
  // Rounding can put the flag being left at zero distance; a whole turn is then added.
  if (at <= 1e-9) at += turn;
  return at;
}

// Called before every read, so a move ends lazily when it is looked at. Checks come in a fixed
// order: index switch, wheel flag, end of travel, full length. The first that applies sets
// position and flags.
void SimTm32::Channel::settle(double now) {
  if (!moving) return;
  double length = std::fabs(moveDistance);
  double dir = moveDistance < 0 ? -1 : 1;
  double done = progress(now);
  double from = moveFrom - offset;
  // Distance from the mechanical start to the end of travel ahead, or 0 when the start is already
  // beyond it.
  double toEnd = std::max(0.0, ((dir > 0 ? travelMax : travelMin) - from) * dir);
  bool endStops = !turnsPastEnds() && (limitType != 0 || encoder);
  double toIndex = (indexPosition - from) * dir;
  const double flagAt = toFlag(from, dir);
  // The index stops the move only if it lies strictly ahead within the move's length. When the
  // ends stop the channel, it must also lie no farther than the end.
  if (hasIndex && (limitType & kIndexLimit) && toIndex > 1e-9 && toIndex < length && (!endStops || toIndex <= toEnd) &&
      done >= toIndex) {
    position = moveFrom + dir * toIndex;
    moving = false;
    flags |= kIndexSwitch | kMoveLength;
  } else if (flagAt < length && done >= flagAt) {
    position = moveFrom + dir * flagAt;
    moving = false;
    flags |= (dir < 0 ? kLeftLimit : kRightLimit) | kMoveLength;
  } else if (toEnd < length && done >= toEnd && endStops) {
    // A move a limit switch ends short of its length.
    position = moveFrom + dir * toEnd;
    moving = false;
    // With no switch fitted the end is hit by the encoder, so the stop is reported as an encoder
    // error. startMove keeps that error until RSTENC.
    flags |= limitType != 0 ? (dir < 0 ? kLeftLimit : kRightLimit) | kMoveLength : (kEncoderError | kMoveLength);
  } else if (done >= length) {
    finish(length);
    // clampBit is kAbsLeft or kAbsRight when startMove cut the target at a soft limit, otherwise
    // 0.
    flags |= static_cast<uint32_t>(clampBit);
  }
}

double SimTm32::Channel::positionAt(double now) {
  settle(now);
  if (!moving) return position;
  // Still moving: linear between the origin and the target.
  return moveFrom + (moveDistance < 0 ? -1 : 1) * progress(now);
}

void SimTm32::Channel::stop(double now) {
  settle(now);
  // Halts where the move has got to; finish applies the end clamp.
  if (moving) finish(progress(now));
}

void SimTm32::Channel::startMove(double target, double now) {
  stop(now);
  clampBit = 0;
  // The soft limits apply only while absLeft < absRight; equal or reversed values turn them off.
  if (absLeft < absRight && target < absLeft) {
    target = absLeft;
    clampBit = kAbsLeft;
  } else if (absLeft < absRight && target > absRight) {
    target = absRight;
    clampBit = kAbsRight;
  }
  // Clears the previous move's end flags; kParked, kResetInterlock and forced bits stay.
  flags &= ~(kLeftLimit | kRightLimit | kAbsLeft | kAbsRight | kIndexSwitch);
  // A short move is told by the next move's end; an encoder error keeps it until "RSTENC".
  if (!(flags & kEncoderError)) flags &= ~kMoveLength;
  moveFrom = position;
  moveDistance = target - position;
  moveStart = now;
  // Every move runs at the ramp-1 velocity, which WV keeps above 0 when it is set by command.
  moveSpeed = vel[0];
  moving = true;
  // A move to the current position has length 0 and finishes in this very call.
  settle(now);
}

uint32_t SimTm32::Channel::status(double now) {
  settle(now);
  uint32_t word = flags | ((moving || stayBusy) ? kBusy : 0);
  if (ring.fitted) {
    ring.advance(now, limitType);
    // With a ring fitted, the limit bits come only from the ring, and homing also shows as busy.
    word = (word & ~(kLeftLimit | kRightLimit | kMiddleLimit)) | ring.bits() | (ring.homing ? kBusy : 0);
  }
  return word;
}

// ---- the turret ring ----

namespace {

// A ring position brought into 0 <= x < 6.
double wrapDetent(double x) {
  // -0.5 becomes 5.5 and 6 becomes 0; the last check catches rounding that lands exactly on 6.
  double w = x - std::floor(x / kDetents) * kDetents;
  return w >= kDetents ? 0 : w;
}

}  // namespace

// Turns the ring by the time since the last call and restarts that time. Every change of dir,
// homing or limitType must therefore come after a call, as PWR, HOME, WLIME and the turret request
// do.
void SimTm32::Channel::Ring::advance(double now, int limitType) {
  double elapsed = std::max(0.0, now - since);
  since = now;
  int d = homing ? 1 : dir;
  if (!fitted || stuck || d == 0) return;
  // How far it may turn before it stops of itself (detents, in its direction).
  double stop = HUGE_VAL;
  if (homing) {
    // Homing always turns forward and ends at detent 0.
    stop = at == 0 ? 0 : kDetents - at;
  } else if (limitType == 3) {
    // Type 3 stops at the next whole detent ahead: from 2.3 that is 0.7 forward or 0.3 back, and
    // from 2.0 a full detent either way.
    stop = d > 0 ? std::floor(at) + 1 - at : at - (std::ceil(at) - 1);
  } else if (limitType == 8) {
    // Type 8 stops at detent 0 either way; turning back from 0 makes a whole turn.
    stop = d > 0 ? kDetents - at : (at > 0 ? at : kDetents);
  }
  // 0.2 s per detent, so 0.5 s covers 2.5 detents.
  double travel = elapsed / kSecondsPerDetent;
  if (travel < stop) {
    at = wrapDetent(at + d * travel);
    return;
  }
  // Snaps to the whole detent so no fraction is carried on.
  at = wrapDetent(std::round(at + d * stop));
  if (homing) homing = false;
  else dir = 0;  // held at the limit until the power is written again
}

uint32_t SimTm32::Channel::Ring::bits() const {
  if (!fitted) return 0;
  double nearest = std::round(at);
  // The limit bits show only within 0.05 of a whole detent; detent 0 adds the middle bit.
  if (std::fabs(at - nearest) > kDetentWindow) return 0;
  return kLeftLimit | kRightLimit | (static_cast<int>(nearest) % kDetents == 0 ? kMiddleLimit : 0);
}

// ---- commands ----

double SimTm32::countedPosition(int channel) {
  // An out-of-range channel gives 0; SimSfio's follow reads positions through here.
  if (channel < 1 || channel > kChannels) return 0;
  return channels_[channel - 1].positionAt(clock_());
}

// Checksum mode is on when the VER answer begins with "!S"; configure's ver calls this.
void SimTm32::reset() { checksum_ = ver_.compare(0, 2, "!S") == 0; }

void SimTm32::onCommand(const std::string& command) {
  // Each string goes out as its own text: RTLOG gives several, a mute rule none.
  for (const std::string& reply : answer(command, clock_())) sendText(reply);
}

SimTm32::Parsed SimTm32::parse(const std::string& body) {
  Parsed p;
  // SIM_SplitFields always returns at least one field, so fields[0] exists even for empty text.
  p.fields = SIM_SplitFields(body, ',');
  const std::string& head = p.fields[0];
  size_t letters = 0;
  while (letters < head.size() && isalpha(static_cast<unsigned char>(head[letters]))) ++letters;
  p.word = upper(head.substr(0, letters));
  p.suffix = head.substr(letters);
  int n;
  if (p.word == "S") {
    // "S3" takes its channel from the glued digits; other words take it from the second field.
    if (!p.suffix.empty() && toInt(p.suffix, &n)) p.channel = n;
  } else if (p.fields.size() > 1 && p.word != "SYSINF" && toInt(p.fields[1], &n)) {
    p.channel = n;  // also the channel after a ramp index: "WA3,2,..."
  }
  return p;
}

std::vector<std::string> SimTm32::answer(const std::string& command, double now) {
  static const std::vector<std::string> kRefused{"!"};
  // The command needs a CR at the end and at least one character before it.
  if (command.size() < 2 || command.back() != '\r') return kRefused;
  std::string body = command.substr(0, command.size() - 1);
  // The explicit length keeps the NUL in the set, so an embedded NUL, CR or LF is refused.
  if (body.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return kRefused;
  if (strcasecmp(body.c_str(), "ver") == 0) return {ver_};
  // Matched case-insensitively and whole. Apart from VER, this is the only command checksum mode
  // accepts.
  if (strcasecmp(body.c_str(), "8,CKS,OFF") == 0) {
    checksum_ = false;
    return {"~"};
  }
  if (checksum_) return kRefused;
  Parsed p = parse(body);
  // Violations are counted before any refusal, so a refused or muted command still counts.
  checkViolations(p, body, now);
  if (p.word.empty() || takes("refuse", p)) return kRefused;
  if (takes("mute", p)) return {};
  // An absent channel refuses everything addressed to it; commands without a channel still work.
  if (p.channel >= 1 && p.channel <= kChannels && channels_[p.channel - 1].absent) return kRefused;
  return execute(p, now);
}

namespace {

// A field that spells a number which is not finite, or one with more than 12 digits before its
// point: no sound controller value looks like either.
const char* unsoundNumber(const std::string& field) {
  const char* p = field.c_str();
  while (*p == ' ') ++p;
  char* end = nullptr;
  const double v = strtod(p, &end);
  // A field that is not a number at all is no violation.
  if (end == p) return nullptr;
  if (!std::isfinite(v)) return "not finite";
  size_t digits = 0;
  // Only digits before the point or exponent count: "1234567890123.5" has 13.
  for (const char* q = p; q < end && *q != '.' && *q != 'e' && *q != 'E'; ++q)
    if (isdigit(static_cast<unsigned char>(*q))) ++digits;
  if (digits > 12 || std::fabs(v) >= 1e12) return "more than 12 digits";
  return nullptr;
}

}  // namespace

void SimTm32::violation(const std::string& reason, const std::string& body) {
  ++violations_;
  note("#violation " + reason + ": " + SIM_sEscape(body));
}

void SimTm32::checkViolations(const Parsed& p, const std::string& body, double now) {
  for (size_t i = 1; i < p.fields.size(); ++i) {
    if (const char* reason = unsoundNumber(p.fields[i])) {
      violation(reason, body);
      return;
    }
  }
  // Only well-formed MA and MR commands with a valid channel are checked against the travel.
  if ((p.word != "MA" && p.word != "MR") || p.fields.size() != 3 || p.channel < 1 || p.channel > kChannels) return;
  double x = 0;
  if (!toReal(p.fields[2], &x)) return;
  Channel& c = channels_[static_cast<size_t>(p.channel - 1)];
  double from = c.positionAt(now);
  // Uses the same origin as execute, so a queued MR is judged from the target of the move in
  // progress.
  if (c.moving) from = c.moveFrom + c.moveDistance;
  if (!c.targetSound(p.word == "MA" ? x : from + x)) violation("outside the travel", body);
}

// Searches from the newest rule, so a later rule for the same word and channel overrides an
// earlier one. A word "*" and channel 0 match anything.
const SimTm32::Rule* SimTm32::rule(const std::string& what, const Parsed& p) const {
  for (auto r = rules_.rbegin(); r != rules_.rend(); ++r)
    if (r->what == what && (r->word == "*" || r->word == p.word) && (r->channel == 0 || r->channel == p.channel))
      return &*r;
  return nullptr;
}

bool SimTm32::takes(const std::string& what, const Parsed& p) {
  Rule* r = const_cast<Rule*>(rule(what, p));
  if (!r) return false;
  // pass counts matching commands still let through; "refuse MA 3 1" lets one MA on channel 3
  // pass, then refuses every later one.
  if (r->pass == 0) return true;
  --r->pass;
  return false;
}

std::string SimTm32::valueReply(const Parsed& p, const std::string& text) const {
  const Rule* echo = rule("echo", p);
  const Rule* value = rule("value", p);
  // Gives "~CH,VALUE": RP on channel 3 at 12.5 answers "~3,12.500". echo replaces CH, nocomma
  // drops the comma and value replaces VALUE.
  return "~" + std::to_string(echo ? echo->other : p.channel) + (rule("nocomma", p) ? "" : ",") +
         (value ? value->text : text);
}

std::vector<std::string> SimTm32::execute(const Parsed& p, double now) {
  static const std::vector<std::string> kRefused{"!"};
  static const std::vector<std::string> kOk{"~"};
  const std::string& w = p.word;
  const size_t argc = p.fields.size();
  // Each accessor demands exactly i + 1 fields, so an extra field refuses the command.
  auto realAt = [&](size_t i, double* v) { return argc == i + 1 && toReal(p.fields[i], v); };
  auto intAt = [&](size_t i, int* v) { return argc == i + 1 && toInt(p.fields[i], v); };
  auto onOffAt = [&](size_t i, bool* v) { return argc == i + 1 && onOff(p.fields[i], v); };
  auto reply = [&](const std::string& text) { return std::vector<std::string>{valueReply(p, text)}; };

  // Commands without a channel.
  if (w == "WNV") return argc == 2 && upper(p.fields[1]) == "VXA" && p.suffix.empty() ? kOk : kRefused;
  if (w == "INIT") return argc == 1 && p.suffix.empty() ? kOk : kRefused;
  if (w == "SYSINF") return argc == 2 && p.fields[1] == "1" ? std::vector<std::string>{"~1," + number(firmware_) + ",15"} : kRefused;
  if (w == "S" && argc == 1 && p.suffix.empty()) {
    for (Channel& c : channels_) c.stop(now);
    return kOk;
  }

  // From here on the command must address a channel in 1..kChannels.
  if (p.channel < 1 || p.channel > kChannels) return kRefused;
  Channel& c = channels_[p.channel - 1];
  // A ramp index glued to the word; other words take no digits but "S<channel>".
  int ramp = 0;
  bool ramped = w == "WA" || w == "WV" || w == "RA" || w == "RV";
  // Ramped words need a glued ramp 1..4: "WA3,2,100" sets ramp 3's acceleration on channel 2.
  if (ramped && (!toInt(p.suffix, &ramp) || ramp < 1 || ramp > 4)) return kRefused;
  if (!ramped && w != "S" && !p.suffix.empty()) return kRefused;
  double x = 0;
  int n = 0;
  bool on = false;

  // Motion.
  if (w == "S" && argc == 1) {
    c.stop(now);
    return kOk;
  }
  if (w == "MA" || w == "MR") {
    if (!realAt(2, &x) || (c.flags & kParked)) return kRefused;
    // A relative move queued while the channel moves counts from the target of the move in
    // progress, as the controller's move lists (moves without waits) assume.
    double from = c.positionAt(now);
    // Example: moving from 0 toward 10, "MR,c,5" aims at 15 wherever the channel is now.
    if (c.moving) from = c.moveFrom + c.moveDistance;
    c.startMove(w == "MA" ? x : from + x, now);
    return kOk;
  }
  if (w == "HOME" && argc == 2) {
    if (c.flags & kParked) return kRefused;
    if (c.ring.fitted) {
      c.ring.advance(now, c.limitType);
      c.ring.homing = true;
    } else {
      // Without a ring, HOME is a move to counted position 0.
      c.startMove(0, now);
    }
    return kOk;
  }
  if (w == "RES" && argc == 2) {
    c.stop(now);
    c.flags &= ~kResetInterlock;
    return kOk;
  }
  if ((w == "P" || w == "U") && argc == 2) {
    c.stop(now);
    c.flags = w == "P" ? (c.flags | kParked) : (c.flags & ~kParked);
    return kOk;
  }
  if (w == "WP" && realAt(2, &x)) {
    c.stop(now);
    // Redefines the counted position without moving: offset shifts by the same amount, so the
    // mechanical position stays.
    c.offset += x - c.position;
    c.position = x;
    return kOk;
  }
  if (w == "PWR") {
    // Only power channels take PWR. Exactly 1 or -1 turns the ring that way; any other value stops
    // it.
    if (p.channel < kFirstPowerChannel || !realAt(2, &x)) return kRefused;
    c.power = x;
    c.ring.advance(now, c.limitType);
    c.ring.dir = x == 1 ? 1 : x == -1 ? -1 : 0;
    return kOk;
  }
  // SHUTE and SHUTD are only checked for form and change nothing.
  if (w == "SHUTE") return realAt(2, &x) ? kOk : kRefused;
  if (w == "SHUTD") return intAt(2, &n) ? kOk : kRefused;

  // Settings.
  if ((w == "WA" || w == "WV") && realAt(2, &x)) {
    if (w == "WV" && ramp == 1 && x <= 0) return kRefused;  // the ramp every move runs at
    (w == "WA" ? c.accel : c.vel)[static_cast<size_t>(ramp - 1)] = x;
    return kOk;
  }
  struct RealSetting {
    const char* write;
    const char* read;
    double Channel::*field;
  };
  // Pairs a write word and a read word with a Channel member. A null write word marks a read-only
  // setting such as RRES.
  static const RealSetting kReals[] = {
      {"WB", "RB", &Channel::baseVel},           {"WSCUR", "RSCUR", &Channel::steppingCurrent},
      {"WHCUR", "RHCUR", &Channel::holdingCurrent}, {"WGAIN", "RGAIN", &Channel::gain},
      {"WAL", "RAL", &Channel::absLeft},         {"WAR", "RAR", &Channel::absRight},
      {nullptr, "RRES", &Channel::resolution},
  };
  for (const RealSetting& s : kReals) {
    if (s.write && w == s.write && realAt(2, &x)) {
      c.*s.field = x;
      return kOk;
    }
    // Read back with six decimals: after WB 2.5, RB answers "~CH,2.500000".
    if (w == s.read && argc == 2) return reply(real(c.*s.field, 6));
  }
  struct IntSetting {
    const char* write;
    const char* read;
    int Channel::*field;
    int minimum;
  };
  static const IntSetting kInts[] = {
      {"WUSTP", "RUSTP", &Channel::microsteps, 1},  {"WSTP", "RSTP", &Channel::motorSteps, 1},
      {"WENCC", "RENCC", &Channel::encoderCounts, 0}, {"WLM", "RLM", &Channel::lmc, -2147483647},
      {"WLT", nullptr, &Channel::lock, -2147483647}, {"WEBP", nullptr, &Channel::extBackporchDistance, 0},
      {"WLIME", nullptr, &Channel::limitType, 0},   {nullptr, "RDIO", &Channel::dio, 0},
  };
  // Runs for every command reaching this point, whether or not WLIME then succeeds.
  if (w == "WLIME") c.ring.advance(now, c.limitType);  // it turned under the old type until now
  for (const IntSetting& s : kInts) {
    // A value below the minimum, such as WUSTP 0, falls through to the final refusal.
    if (s.write && w == s.write && intAt(2, &n) && n >= s.minimum) {
      c.*s.field = n;
      return kOk;
    }
    if (s.read && w == s.read && argc == 2) return reply(std::to_string(c.*s.field));
  }
  struct Switch {
    const char* write;
    bool Channel::*field;
  };
  static const Switch kSwitches[] = {{"WENCE", &Channel::encoder}, {"WBPE", &Channel::backporch},
                                     {"WEBPE", &Channel::extBackporch}};
  for (const Switch& s : kSwitches) {
    if (w == s.write && onOffAt(2, &on)) {
      c.*s.field = on;
      return kOk;
    }
  }
  // Units text of 1..kMaxUnits characters, stored as sent.
  if (w == "WU" && argc == 3 && !p.fields[2].empty() && p.fields[2].size() <= kMaxUnits) {
    c.units = p.fields[2];
    return kOk;
  }
  if (argc == 2) {
    if (w == "RU") return reply(c.units);
    if (w == "RVER") return reply(number(c.eprom));
    if (w == "RA" || w == "RV") return reply(real((w == "RA" ? c.accel : c.vel)[static_cast<size_t>(ramp - 1)], 6));
    if (w == "RP") return reply(real(c.positionAt(now), 3));
    if (w == "RBUSY") return reply(c.status(now) & kBusy ? "1" : "0");
    if (w == "RS") {
      char hex[16];
      snprintf(hex, sizeof hex, "%X", c.status(now));
      return reply(hex);
    }
    if (w == "RSTENC") {
      c.flags &= ~(kEncoderError | kMoveLength);
      return kOk;
    }
    // Encoder counts per step: measured at once, or in the background until read back.
    if (w == "DENCC" || w == "DENCCN") {
      c.encoderCounts = c.measuredCounts;
      // After DENCCN, RENCCN answers -1 until kMeasureSeconds have passed.
      if (w == "DENCCN") c.measuredAt = now + kMeasureSeconds;
      return w == "DENCC" ? reply(std::to_string(c.encoderCounts)) : kOk;
    }
    if (w == "RENCCN") return reply(now < c.measuredAt ? "-1" : std::to_string(c.encoderCounts));
    if (w == "DSTP") return reply(std::to_string(c.motorSteps));
  }
  // Always "CH,0", without the leading "~".
  if (w == "RREG" && intAt(2, &n)) return {std::to_string(p.channel) + ",0"};
  if (w == "RTLOG" && intAt(2, &n)) {
    std::vector<std::string> out{"~" + std::to_string(rtlogSamples_)};
    // A log cut short: the samples after the first rtlogSent_ never come, nor its end.
    const int sent = rtlogSent_ < 0 ? rtlogSamples_ : rtlogSent_;
    // Sample i is n*1000 + i with three decimals. "RTLOG,c,2" with 3 samples gives "~3",
    // "2000.000", "2001.000", "2002.000" and "~".
    for (int i = 0; i < sent; ++i) out.push_back(real(n * 1000.0 + i, 3));
    if (sent == rtlogSamples_) out.push_back("~");
    return out;
  }
  return kRefused;
}

// ---- configuration and requests ----

bool SimTm32::configure(const std::string& key, const std::string& value, std::string& error) {
  // A recognised key whose value fails to parse drops through to the shared "bad key" branch
  // below.
  double x = 0, y = 0;
  int n;
  if (key == "ver") {
    std::string text;
    if (!SIM_bUnescape(value, text) || text.empty()) {
      error = "bad ver answer \"" + value + "\"";
      return false;
    }
    ver_ = text;
    reset();
  } else if (key == "firmware" && toReal(value, &x)) {
    firmware_ = x;
  } else if (key == "eprom" && toReal(value, &x)) {
    for (Channel& c : channels_) c.eprom = x;
  } else if (key == "travel" && value.find(':') != std::string::npos && toReal(value.substr(0, value.find(':')), &x) &&
             toReal(value.substr(value.find(':') + 1), &y) && x < y) {
    for (Channel& c : channels_) {
      c.travelMin = x;
      c.travelMax = y;
    }
  } else if (key == "rtlog" && toInt(value, &n) && n >= 0 && n <= kMaxRtlog) {
    rtlogSamples_ = n;
    // Through configure the log is always sent whole.
    rtlogSent_ = -1;
  } else if (key == "ver" || key == "firmware" || key == "eprom" || key == "travel" || key == "rtlog") {
    error = "bad " + key + " \"" + value + "\"";
    return false;
  } else {
    return SimUsbDevice::configure(key, value, error);
  }
  return true;
}

bool SimTm32::control(const std::string& verb, const std::string& args, SimReply& reply) {
  std::vector<std::string> a = SIM_Words(args);
  // A channel argument: 1..15, or (where allowed) * or nothing for every channel (0).
  auto channelAt = [&](size_t i, bool allowAll, int* ch) {
    // A missing or "*" argument means every channel only where allowAll holds; ch then stays 0.
    if (i >= a.size()) return allowAll;
    if (a[i] == "*") return allowAll;
    return toInt(a[i], ch) && *ch >= 1 && *ch <= kChannels;
  };
  auto fail = [&](const std::string& usage) {
    reply.error = "usage: " + name() + "." + verb + " " + usage;
    // Returns true: the verb was recognised and the usage travels in reply.error.
    return true;
  };
  int ch = 0, other = 0;
  double x = 0, y = 0;
  uint32_t mask;
  bool on;
  if (verb == "refuse" || verb == "mute") {
    int pass = 0;
    if (a.empty() || a.size() > 3 || !channelAt(1, true, &ch) ||
        (a.size() == 3 && (!toInt(a[2], &pass) || pass < 0)))
      return fail("WORD [CH [PASS]]");
    // For example, "refuse MA 3 1" refuses MA on channel 3 after letting one through.
    rules_.push_back({verb, upper(a[0]), ch, 0, "", pass});
  } else if (verb == "nocomma") {
    if (a.empty() || a.size() > 2 || !channelAt(1, true, &ch)) return fail("WORD [CH]");
    rules_.push_back({verb, upper(a[0]), ch, 0, ""});
  } else if (verb == "echo") {
    if (a.size() != 3 || !channelAt(1, false, &ch) || !toInt(a[2], &other)) return fail("WORD CH OTHER");
    rules_.push_back({verb, upper(a[0]), ch, other, ""});
  } else if (verb == "value") {
    std::string text;
    if (a.size() != 3 || !channelAt(1, false, &ch) || !SIM_bUnescape(a[2], text)) return fail("WORD CH TEXT");
    rules_.push_back({verb, upper(a[0]), ch, 0, text});
  } else if (verb == "setbits" || verb == "clearbits") {
    // Only bits within 0xFFE may be forced; busy has its own request.
    if (a.size() != 2 || !channelAt(0, false, &ch) || !toMask(a[1], &mask) || (mask & ~kSettableBits))
      return fail("CH MASK (bits of 0xFFE)");
    Channel& c = channels_[static_cast<size_t>(ch - 1)];
    c.flags = verb == "setbits" ? (c.flags | mask) : (c.flags & ~mask);
  } else if (verb == "busy" || verb == "absent") {
    if (a.size() != 2 || !channelAt(0, false, &ch) || !onOff(a[1], &on)) return fail("CH on|off");
    (verb == "busy" ? channels_[static_cast<size_t>(ch - 1)].stayBusy : channels_[static_cast<size_t>(ch - 1)].absent) = on;
  } else if (verb == "dio" || verb == "counts") {
    if (a.size() != 2 || !channelAt(0, false, &ch) || !toInt(a[1], &other) || other < 0) return fail("CH N");
    Channel& c = channels_[static_cast<size_t>(ch - 1)];
    (verb == "dio" ? c.dio : c.measuredCounts) = other;
  } else if (verb == "index") {
    if (a.size() != 2 || !channelAt(0, false, &ch) || (a[1] != "off" && !toReal(a[1], &x))) return fail("CH POS|off");
    Channel& c = channels_[static_cast<size_t>(ch - 1)];
    c.hasIndex = a[1] != "off";
    c.indexPosition = x;
  } else if (verb == "wheel") {
    const bool off = a.size() == 2 && a[1] == "off";
    if (a.size() < 2 || a.size() > 3 || !channelAt(0, false, &ch) ||
        (!off && (!toReal(a[1], &x) || !(x > 0) || (a.size() == 3 && !toReal(a[2], &y)))))
      return fail("CH TURN [FLAG]|off (TURN above 0)");
    Channel& c = channels_[static_cast<size_t>(ch - 1)];
    // The move in progress ends under the old wheel geometry before the change.
    c.stop(clock_());
    c.wheel = !off;
    c.turn = off ? 0 : x;
    // FLAG defaults to 0.
    c.flag = off || a.size() == 2 ? 0 : y;
  } else if (verb == "travel") {
    if (a.size() != 3 || !channelAt(0, false, &ch) || !toReal(a[1], &x) || !toReal(a[2], &y) || x >= y)
      return fail("CH MIN MAX");
    channels_[static_cast<size_t>(ch - 1)].travelMin = x;
    channels_[static_cast<size_t>(ch - 1)].travelMax = y;
  } else if (verb == "violations") {
    if (!a.empty()) return fail("");
    reply.lines.push_back(std::to_string(violations_));
  } else if (verb == "rtlog") {
    int sent = -1;
    if (a.empty() || a.size() > 2 || !toInt(a[0], &other) || other < 0 || other > kMaxRtlog ||
        (a.size() == 2 && (!toInt(a[1], &sent) || sent < 0 || sent > other)))
      return fail("N [SENT]");
    rtlogSamples_ = other;
    rtlogSent_ = sent;
  } else if (verb == "ver") {
    std::string text;
    if (a.size() != 1 || !SIM_bUnescape(a[0], text) || text.empty()) return fail("TEXT");
    ver_ = text;
  } else if (verb == "channel") {
    if (a.size() != 1 || !channelAt(0, false, &ch)) return fail("CH");
    reply.lines.push_back(channelLine(ch, clock_()));
  } else if (verb == "turret") {
    std::string how = a.size() >= 2 ? a[1] : "";
    int detent = 3;
    // Only power channels take a ring; D must be a detent 0..5 and defaults to 3.
    bool okArgs = (a.size() == 2 || (a.size() == 3 && how == "on" && toInt(a[2], &detent) && detent >= 0 &&
                                     detent < kDetents)) &&
                  toInt(a[0], &ch) && ch >= kFirstPowerChannel && ch <= kChannels &&
                  (how == "on" || how == "off" || how == "stuck");
    if (!okArgs) return fail("CH on [D]|off|stuck (CH 11..15, D 0..5)");
    Channel& c = channels_[static_cast<size_t>(ch - 1)];
    double now = clock_();
    c.ring.advance(now, c.limitType);
    if (how == "off") {
      c.ring = Channel::Ring{};
    } else if (how == "stuck") {
      if (!c.ring.fitted) return fail("CH on first");
      // Parks the ring halfway between detents, so bits() shows no limit while it is stuck.
      c.ring.at = std::floor(c.ring.at) + 0.5;
      c.ring.stuck = true;
    } else if (!c.ring.fitted || a.size() == 3) {
      c.ring = Channel::Ring{};
      c.ring.fitted = true;
      c.ring.at = detent;
      c.ring.since = now;
    } else {
      c.ring.stuck = false;
    }
  } else if (verb == "clear") {
    // Drops every rule, restores the whole rtlog and frees stuck rings, then lets the base class
    // run its own clear.
    rules_.clear();
    rtlogSent_ = -1;
    for (Channel& c : channels_) {
      c.stayBusy = c.absent = false;
      c.ring.stuck = false;
    }
    return SimUsbDevice::control(verb, args, reply);
  } else {
    return SimUsbDevice::control(verb, args, reply);
  }
  return true;
}

std::string SimTm32::channelLine(int ch, double now) {
  Channel& c = channels_[static_cast<size_t>(ch - 1)];
  char hex[16];
  // status() settles the channel first, so the position printed next is current.
  snprintf(hex, sizeof hex, "0x%X", c.status(now));
  std::string s = "channel=" + std::to_string(ch) + " position=" + real(c.positionAt(now), 3) + " status=" + hex;
  for (size_t i = 0; i < 4; ++i)
    s += " accel" + std::to_string(i + 1) + "=" + number(c.accel[i]) + " vel" + std::to_string(i + 1) + "=" + number(c.vel[i]);
  s += " bvel=" + number(c.baseVel) + " scur=" + number(c.steppingCurrent) + " hcur=" + number(c.holdingCurrent) +
       " ustp=" + std::to_string(c.microsteps) + " stp=" + std::to_string(c.motorSteps) +
       " encc=" + std::to_string(c.encoderCounts) + " ence=" + (c.encoder ? "1" : "0") +
       " bpe=" + (c.backporch ? "1" : "0") + " ebpe=" + (c.extBackporch ? "1" : "0") +
       " ebp=" + std::to_string(c.extBackporchDistance) + " lmc=" + std::to_string(c.lmc) +
       " lock=" + std::to_string(c.lock) + " lime=" + std::to_string(c.limitType) + " gain=" + number(c.gain) +
       " absleft=" + number(c.absLeft) + " absright=" + number(c.absRight) + " units=" + SIM_sEscape(c.units) +
       " power=" + number(c.power) + " eprom=" + number(c.eprom) +
       " index=" + (c.hasIndex ? number(c.indexPosition) : std::string("off")) +
       " wheel=" + (c.wheel ? number(c.turn) + "/" + number(c.flag) : std::string("off"));
  if (c.ring.fitted)
    s += " detent=" + real(c.ring.at, 2) + " stuck=" + (c.ring.stuck ? "1" : "0") + " homing=" + (c.ring.homing ? "1" : "0");
  return s;
}

std::string SimTm32::state() const {
  // faults counts the rules added by control requests.
  return SimUsbDevice::state() + " checksum=" + (checksum_ ? "1" : "0") + " rtlog=" + std::to_string(rtlogSamples_) +
         " faults=" + std::to_string(rules_.size()) +
         " violations=" + std::to_string(violations_);
}
