#pragma once
// A simulated device of qvsim: the part every device shares, whatever its transport.
//
// Each device has a kind (its model) and a name (how control requests address it), writes
// every command it receives to <folder>/<name>.transcript (one escaped line per command, see
// sim_text.h), and takes the shared fault requests:
//   silence [N [PREFIX]]
//                 leave the next N commands unanswered (every command when N is omitted),
//                 or the next N that begin with PREFIX (the others are answered)
//   answer        end a silence
//   fail PREFIX   refuse commands that begin with PREFIX (any case; "\s" stands for a blank)
//   fail PREFIX after TRIGGER
//                 the same from the first command after one that begins with TRIGGER (a
//                 fault that lands at a given step however fast the host runs)
//   after TRIGGER REQUEST
//                 make the device's control REQUEST (its verb and arguments) once a command
//                 that begins with TRIGGER has been handled (a fault that lands at a given
//                 step however fast the host runs)
//   clear         forget every fault
//   lose          the device disappears (its endpoint is removed)
//   restore       it comes back (and answers again: a silence ends too)
//   state         one line of "key=value" words
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class SimLoop;

// The answer to one control request: lines, then "ok" or "error <text>".
struct SimReply {
  std::vector<std::string> lines;
  std::string error;
};

class SimDevice {
 public:
  SimDevice(std::string kind, std::string name);
  virtual ~SimDevice();
  SimDevice(const SimDevice&) = delete;
  SimDevice& operator=(const SimDevice&) = delete;

  const std::string& kind() const { return kind_; }
  const std::string& name() const { return name_; }

  // One "key=value" option of the device's description; false with a reason for an
  // unknown key or a bad value.
  virtual bool configure(const std::string& key, const std::string& value, std::string& error);

  // Opens the transcript and the endpoint under folder and serves on loop.
  bool start(SimLoop& loop, const std::filesystem::path& folder, std::string& error);
  // Removes the endpoint.
  void stop();
  // Where a host finds the device, relative to the folder.
  virtual std::string endpoint() const = 0;

  // A request "<name>.<verb> <args>": false when the verb is unknown to the device.
  virtual bool control(const std::string& verb, const std::string& args, SimReply& reply);
  // "key=value" words, the shared ones first.
  virtual std::string state() const;

  // How a device finds another of its simulator by name (set when the simulator takes it).
  using Directory = std::function<SimDevice*(const std::string& name)>;
  void setDirectory(Directory directory) { directory_ = std::move(directory); }

  // Where a command carries a value the device cannot take (a malformed or non-finite
  // number, a value beyond a register's width or the device's range), the model reports it
  // here before it refuses the command: a host that checks everything reaching the devices
  // (the instrument fuzz target) sets one for the whole process before the devices start.
  // It runs on the simulator's thread.
  using WireCheck = void (*)(const std::string& device, const std::string& command, const std::string& why);
  static void setWireCheck(WireCheck check);

 protected:
  // The transport's endpoint: created by start and "restore", removed by stop and "lose"
  // (and by the derived destructor: closing twice does nothing).
  virtual bool openEndpoint(std::string& error) = 0;
  virtual void closeEndpoint() = 0;

  // One command that has just arrived: written to the transcript, then left unanswered
  // (silence), refused (an injected "fail") or handed to onCommand.
  void dispatch(const std::string& command);
  // The model's answer to an admitted command.
  virtual void onCommand(const std::string& command) = 0;
  // Whether an injected "fail" refuses the command; a model may narrow it (by channel...).
  virtual bool refuses(std::string_view command) const;
  // The answer to a refused command ("" for none), sent as a reply.
  virtual std::string refusal(const std::string& command) const;
  // One reply in the transport's terms.
  virtual void sendReply(std::string_view bytes) = 0;

  // A line of the device's own in the transcript, after the command it concerns.
  void note(std::string_view text);
  // Reports a command whose value the device cannot take (see setWireCheck).
  void wireViolation(std::string_view command, const std::string& why) const;

  SimLoop& loop() const { return *loop_; }
  // Another device of the same simulator, or NULL.
  SimDevice* peer(const std::string& name) const { return directory_ ? directory_(name) : nullptr; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  void record(std::string_view command);

  std::string kind_;
  std::string name_;
  SimLoop* loop_ = nullptr;
  std::filesystem::path folder_;
  FILE* transcript_ = nullptr;
  bool running_ = false;
  bool lost_ = false;
  long commands_ = 0;
  int silence_ = 0;  // commands still to leave unanswered; -1 all of them
  std::string silencePrefix_;  // only commands beginning with it are left unanswered ("" all)
  std::vector<std::string> failPrefixes_;
  std::vector<std::pair<std::string, std::string>> armedFails_;  // trigger, prefix
  std::vector<std::pair<std::string, std::string>> armedRequests_;  // trigger, request
  Directory directory_;
};
