/*
 * Implements the part of every simulated device that does not depend on its transport. start opens
 * a transcript file and then the derived class's endpoint. dispatch records and counts each
 * arriving command, then leaves it unanswered, refuses it or hands it to the model's onCommand,
 * according to the fault state that control sets. Armed faults and armed requests wait in lists
 * keyed by a trigger prefix, and dispatch fires them only after the triggering command has been
 * served. A process-wide wire check, held in an atomic function pointer, receives reports of
 * values a model cannot take.
 */
#include "sim/sim_device.h"

#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "sim/sim_text.h"

namespace {

// Shared by every device. It is atomic so that a store and a load on different threads do not
// race, and null leaves violations unreported.
std::atomic<SimDevice::WireCheck> s_wireCheck{nullptr};

bool startsWithNoCase(std::string_view text, const std::string& prefix) {
  // The size check comes first, so strncasecmp never reads past a shorter view. An empty prefix
  // matches every command.
  return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

}  // namespace

void SimDevice::setWireCheck(WireCheck check) { s_wireCheck = check; }

void SimDevice::wireViolation(std::string_view command, const std::string& why) const {
  // The hook is loaded once, so the pointer tested is the one called. The command is escaped as in
  // the transcript before it is reported.
  if (WireCheck check = s_wireCheck.load()) check(name_, SIM_sEscape(command), why);
}

SimDevice::SimDevice(std::string kind, std::string name) : kind_(std::move(kind)), name_(std::move(name)) {}

SimDevice::~SimDevice() {
  // The endpoint belongs to the derived class, whose destructor has removed it already.
  if (transcript_) fclose(transcript_);
}

bool SimDevice::configure(const std::string& key, const std::string&, std::string& error) {
  // The base knows no options, so any key that reaches it is refused. Derived configure methods
  // fall back here for keys they do not handle.
  error = "unknown option \"" + key + "\" for " + kind_;
  return false;
}

bool SimDevice::start(SimLoop& loop, const std::filesystem::path& folder, std::string& error) {
  loop_ = &loop;
  folder_ = folder;
  // Opened with "w", which truncates an earlier transcript, and opened before the endpoint so the
  // first command already has a file to land in.
  std::filesystem::path path = folder / (name_ + ".transcript");
  transcript_ = fopen(path.c_str(), "w");
  if (!transcript_) {
    error = "cannot write " + path.string();
    return false;
  }
  // On an endpoint failure the transcript stays open and running_ stays false; stop or the
  // destructor closes the file.
  if (!openEndpoint(error)) return false;
  running_ = true;
  return true;
}

void SimDevice::stop() {
  // A lost device has already closed its endpoint and a device that never started has none, so
  // closeEndpoint runs only while it is live.
  if (running_ && !lost_) closeEndpoint();
  running_ = false;
  if (transcript_) fclose(transcript_);
  // Reset so the destructor does not close the same file a second time.
  transcript_ = nullptr;
}

// Returns true for every verb the base knows and puts any failure in reply.error. It returns false
// only for an unknown verb, so a derived control can chain to it.
bool SimDevice::control(const std::string& verb, const std::string& args, SimReply& reply) {
  if (verb == "state") {
    reply.lines.push_back(name_ + " " + state());
  } else if (verb == "silence") {
    const size_t blank = args.find(' ');
    silencePrefix_.clear();
    // The prefix is cleared first, so a plain "silence N" silences every command again.
    if (blank != std::string::npos && !SIM_bUnescape(args.substr(blank + 1), silencePrefix_)) {
      reply.error = "silence N PREFIX needs a command prefix";
      return true;
    }
    // No arguments gives -1, an endless silence. atoi reads only the leading count, so "silence 3
    // GET" gives 3.
    silence_ = args.empty() ? -1 : atoi(args.c_str());
  } else if (verb == "answer") {
    silence_ = 0;
  } else if (verb == "fail") {
    // Blanks inside a prefix are written "\s", so " after " can only be the separator.
    const size_t after = args.find(" after ");
    std::string prefix, trigger;
    // With no " after ", substr(0, npos) is the whole text, so "fail X" takes X as the prefix.
    if (args.empty() || !SIM_bUnescape(args.substr(0, after), prefix) || prefix.empty()) {
      reply.error = "fail needs a command prefix";
    } else if (after == std::string::npos) {
      failPrefixes_.push_back(prefix);
    } else if (!SIM_bUnescape(args.substr(after + 7), trigger) || trigger.empty()) {
      reply.error = "fail PREFIX after TRIGGER needs a trigger";
    } else {
      armedFails_.emplace_back(trigger, prefix);
    }
  } else if (verb == "after") {
    const size_t blank = args.find(' ');
    std::string trigger;
    // request is the first non-blank after the trigger and verb is its first word. "after RUN
    // lose" gives the verb lose, which is then refused.
    const size_t request = blank == std::string::npos ? blank : args.find_first_not_of(' ', blank);
    const std::string verb = request == std::string::npos ? "" : args.substr(request, args.find(' ', request) - request);
    if (blank == std::string::npos || !SIM_bUnescape(args.substr(0, blank), trigger) || trigger.empty() ||
        request == std::string::npos)
      reply.error = "after needs a trigger and a request";
    // Made while the device handles a command: nothing that closes or reopens its endpoint.
    else if (verb == "lose" || verb == "restore" || verb == "disconnect")
      reply.error = "after cannot " + verb + " the device";
    else
      armedRequests_.emplace_back(trigger, args.substr(request));
  } else if (verb == "clear") {
    // silencePrefix_ is kept. It only matters while silence_ is nonzero, and the next silence
    // request replaces it.
    silence_ = 0;
    failPrefixes_.clear();
    armedFails_.clear();
    armedRequests_.clear();
  } else if (verb == "lose" || verb == "restore") {
    // lose on a lost device and restore on a live one change nothing yet succeed. A failed reopen
    // returns with the open error and leaves lost_ set.
    if (!running_) reply.error = name_ + " is not running";
    else if (verb == "lose" && !lost_) closeEndpoint();
    else if (verb == "restore" && lost_ && !openEndpoint(reply.error)) return true;
    if (reply.error.empty()) lost_ = verb == "lose";
    // A device that comes back answers again, whether it had gone or only fallen silent.
    if (reply.error.empty() && verb == "restore") silence_ = 0;
  } else {
    return false;
  }
  return true;
}

// The shared words come first in a fixed order. They are followed by one fail= per standing
// prefix, fail=PREFIX@after=TRIGGER per armed fault and after=TRIGGER@REQUEST per armed request,
// each escaped.
std::string SimDevice::state() const {
  std::string s = "kind=" + kind_ + " commands=" + std::to_string(commands_) +
                  " silence=" + std::to_string(silence_) + " lost=" + (lost_ ? "1" : "0");
  for (const std::string& p : failPrefixes_) s += " fail=" + SIM_sEscape(p);
  for (const auto& [trigger, p] : armedFails_) s += " fail=" + SIM_sEscape(p) + "@after=" + SIM_sEscape(trigger);
  for (const auto& [trigger, r] : armedRequests_) s += " after=" + SIM_sEscape(trigger) + "@" + SIM_sEscape(r);
  return s;
}

// Every command is recorded and counted, even when silenced or refused, so the transcript and
// commands= cover all traffic.
void SimDevice::dispatch(const std::string& command) {
  record(command);
  ++commands_;
  // A silence takes precedence over a fail. -1 never counts down, while silence_ 2 swallows two
  // matching commands and lets the third through.
  if (silence_ != 0 && (silencePrefix_.empty() || startsWithNoCase(command, silencePrefix_))) {
    if (silence_ > 0) --silence_;
  } else if (refuses(command)) {
    std::string answer = refusal(command);
    // An empty refusal leaves the refused command without a reply.
    if (!answer.empty()) sendReply(answer);
  } else {
    onCommand(command);
  }
  // The trigger itself is served as it would have been; the fault holds from the next command.
  for (auto it = armedFails_.begin(); it != armedFails_.end();) {
    // erase returns the next iterator, so nothing is skipped, and one command can fire several
    // armed faults.
    if (startsWithNoCase(command, it->first)) {
      failPrefixes_.push_back(it->second);
      it = armedFails_.erase(it);
    } else {
      ++it;
    }
  }
  // Due requests are gathered before any runs, because control may add to or clear armedRequests_
  // while it runs.
  std::vector<std::string> due;
  for (auto it = armedRequests_.begin(); it != armedRequests_.end();) {
    if (startsWithNoCase(command, it->first)) {
      due.push_back(it->second);
      it = armedRequests_.erase(it);
    } else {
      ++it;
    }
  }
  for (const std::string& request : due) {
    // Verb and arguments are split at the first blank. control is virtual, so a derived device's
    // own verbs work here too.
    const size_t blank = request.find(' ');
    SimReply ignored;  // a request that does not apply was the asker's mistake: nobody waits for it
    (void)control(request.substr(0, blank), blank == std::string::npos ? "" : request.substr(blank + 1), ignored);
  }
}

std::string SimDevice::refusal(const std::string&) const { return ""; }

// A command is refused when any standing fail prefix begins it, ignoring case.
bool SimDevice::refuses(std::string_view command) const {
  for (const std::string& p : failPrefixes_)
    if (startsWithNoCase(command, p)) return true;
  return false;
}

// Each line is flushed at once, so the file on disk holds every command while the simulator runs.
void SimDevice::record(std::string_view command) {
  if (!transcript_) return;
  std::string line = SIM_sEscape(command);
  line += '\n';
  fwrite(line.data(), 1, line.size(), transcript_);
  fflush(transcript_);
}

// Unlike record, the text is written as given, without escaping.
void SimDevice::note(std::string_view text) {
  if (!transcript_) return;
  std::string line(text);
  line += '\n';
  fwrite(line.data(), 1, line.size(), transcript_);
  fflush(transcript_);
}
