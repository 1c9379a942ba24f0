// Stored points and the trail. The point list keeps its order (marks append, loads replace);
// the trail holds the last PT_MAX_TRAIL_NODES positions the display saw the stage at.
#include "stage/pt_points.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iterator>
#include <list>
#include <string>
#include <system_error>

#include "common/cfg.h"
#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/com_command.h"
#include "controller/com_longop.h"
#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "controller/kp_console.h"
#include "controller/utl_display.h"
#include "illumination/sh_shutter.h"
#include "stage/st_internal.h"
#include "stage/st_stage.h"
#include "stage/tm_coord.h"
#include "stage/tm_motor.h"

namespace {

using PointList = std::list<PointRecord>;

PointList s_points;
PointList::iterator s_current = s_points.end();

struct TrailNode {
  float x, y;
};
std::deque<TrailNode> s_trail;
size_t s_trailCurrent = 0;
int s_trailState = 0;
int s_trailInterval = 8;
int s_refreshCounter = 0;

// Lines of a point-list file are read up to this many characters.
constexpr int kFileLine = 254;
constexpr int kConsoleForm = 0;
// Steps of the console retrace.
constexpr int kConsoleRetraceSteps = 5;
// The pause between retrace steps: at most an hour; beyond a count of milliseconds refused.
constexpr double kLongestDelay = 3600;
constexpr double kLongestDelayMs = 2147483647.0;

// Point numbers a list file may hold: beyond them the next mark's number would not fit.
constexpr int kMaxPointNumber = 1000000;
// The largest magnitude of a point's coordinates and value: far beyond any stage, and short
// enough that a list line ("%+9.2lf" four times, a number and a description) always fits
// the kFileLine characters the reader takes, so every list written is read back whole.
constexpr double kLargestCoordinate = 1e9;
static_assert(11 + 4 * (2 + 14) + 2 + PT_DESCRIPTION_LEN < kFileLine, "a list line must fit the reader's line");

// Whether a point can be kept in the list and written to a list file and read back.
bool storable(const PointRecord& p) {
  for (double v : {p.stageX, p.stageY, p.stageZ, p.value})
    if (!(std::fabs(v) <= kLargestCoordinate)) return false;
  for (double v : {p.motorX, p.motorY, p.motorZ})
    if (!std::isfinite(v)) return false;
  return true;
}

// The refusal of a point that storable() does not take.
int refuseUnstorable(const char* word) {
  return COM_iRefuse(1, "%s: coordinates beyond +/-%.0f cannot be stored in a point list.\n", word,
                     kLargestCoordinate);
}

// A description is sent in replies and written into list files: it keeps printable characters
// only. The reply stream's framing characters (a backslash ends a reply, ";" a command) become
// "_", control bytes (line ends, a function key's escape sequence) are dropped.
void copyDescription(char* to, const char* from) {
  int n = 0;
  for (const char* c = from; *c && n < PT_DESCRIPTION_LEN - 1; ++c) {
    const unsigned char b = static_cast<unsigned char>(*c);
    if (b == '\\' || b == ';') to[n++] = '_';
    else if (b >= 0x20 && b < 0x7f) to[n++] = static_cast<char>(b);
  }
  to[n] = '\0';
  if (n == 0) snprintf(to, PT_DESCRIPTION_LEN, "-");
}

__attribute__((format(printf, 1, 2))) void reply(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vsnprintf(g_Response.text, sizeof g_Response.text, format, ap);
  va_end(ap);
}

// The text of a console prompt.
__attribute__((format(printf, 1, 0))) std::string promptText(const char* format, va_list ap) {
  char text[512];
  vsnprintf(text, sizeof text, format, ap);
  return text;
}

void replyPoint(const PointRecord& p, bool withNumber) {
  if (withNumber)
    reply("%d,%.2lf,%.2lf,%.2lf,%.2lf,%s", p.number, p.stageX, p.stageY, p.stageZ, p.value, p.description);
  else
    reply("%.2lf,%.2lf,%.2lf,%.2lf,%s", p.stageX, p.stageY, p.stageZ, p.value, p.description);
}

// An error whose text goes to the client and to the log as information.
int refuseInfo(const char* text) {
  reply("%s", text);
  UTL_vLogInfo("%s", text);
  return 1;
}

void succeed() {
  g_Response.status = 0;
  g_Response.deferred = 0;
}

void pointEvent(int number, char sign) {
  for (StatusChannel* c : g_StatusChannels) {
    c->pointEventNumber = number;
    c->pointEventSign = sign;
  }
}

void pointListChanged() {
  for (StatusChannel* c : g_StatusChannels) c->pointListChanged = 1;
}

void logLabel(const PointRecord& p) {
  if (g_PointLabels) UTL_vLogInfo("Point %d: %s\n", p.number, p.description);
}

// The motor coordinates of a point from its stage coordinates, through the conversion the
// stage commands and the position report use: a point lands where it was taken.
void toMotor(PointRecord& p) {
  TM_iStageToMotor(1, p.stageX, p.stageY, p.stageZ, &p.motorX, &p.motorY, &p.motorZ, 1);
}

// The current stage position into the point: false when the controller did not report it now
// (a point is where the stage stood, never where it was sent).
bool takeStagePosition(PointRecord& p) {
  if (ST_iReadPositionsNow() != 0) return false;
  p.motorX = g_MotorTable.x->position;
  p.motorY = g_MotorTable.y->position;
  p.motorZ = g_MotorTable.z->position;
  p.stageX = g_MotorTable.x->stagePosition;
  p.stageY = g_MotorTable.y->stagePosition;
  p.stageZ = g_MotorTable.z->stagePosition;
  return true;
}

// A console prompt with the display refreshed around it; as UTL_iReadConsole.
__attribute__((format(printf, 4, 5))) int ask(int type, char* text, int* intOut, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string prompt = promptText(format, ap);
  va_end(ap);
  UTL_vUpdateDisplay(0);
  UTL_vLogInfo("%s", prompt.c_str());
  int rc = UTL_iReadConsole(type, text, intOut, nullptr, nullptr);
  UTL_vUpdateDisplay(0);
  return rc;
}

// A yes/no question at the console: true for "Y" or "y".
__attribute__((format(printf, 1, 2))) bool confirm(const char* question, ...) {
  va_list ap;
  va_start(ap, question);
  std::string prompt = promptText(question, ap);
  va_end(ap);
  UTL_vLogInfo("%s", prompt.c_str());
  int key = KP_iGetKeyEcho();
  UTL_vLogInfo("\n");
  return key == 'Y' || key == 'y';
}

// The point number of argument 0 of a command: false with the reply when it is missing.
[[nodiscard]] bool numberArgument(int* number, const char* missing) {
  if (COM_iGetArgument(g_pCommand, 0, COM_ARG_INT, number, nullptr, nullptr, 1) == 0) return true;
  reply("%s", missing);
  return false;
}

PointList::iterator find(int number) {
  return std::find_if(s_points.begin(), s_points.end(), [&](const PointRecord& p) { return p.number == number; });
}

PointList::iterator tail() { return s_points.empty() ? s_points.end() : std::prev(s_points.end()); }

// Starts the three axes towards the point: nonzero when a move was refused (nothing moved) or
// did not start (the axes started are stopped).
int moveTo(const PointRecord& p) {
  const double target[3] = {p.motorX, p.motorY, p.motorZ};
  const bool every[3] = {true, true, true};
  return ST_iStartAxes(target, every, 0);
}

// Whether the stage's motors stand at the point's motor coordinates after a move, its wait
// and a fresh read: a refused move, or one a limit ended short, did not arrive. One
// controller unit of slack covers the controller's rounding.
bool arrived(const PointRecord& p) {
  MotorRecord** arrays[3] = {g_MotorTable.xArray, g_MotorTable.yArray, g_MotorTable.zArray};
  const int counts[3] = {g_XMotorCount, g_YMotorCount, g_ZMotorCount};
  const double target[3] = {p.motorX, p.motorY, p.motorZ};
  for (int a = 0; a < 3; ++a)
    for (int i = 0; i < counts[a]; ++i) {
      const MotorRecord* r = arrays[a][i];
      if (!(std::fabs(r->position - target[a]) <= std::max(0.01, std::fabs(r->gain)))) return false;
    }
  return true;
}

// A stage move that did not take the stage where it was sent: logged, and the command's error.
int positionFailure(const char* word) {
  return COM_iRefuse(1, "Unable to position stage (%s).\n", word);
}

std::string listPath(const std::string& name) {
  return std::string(CFG_sGetRootFolder()) + "/data/" + name + ".lst";
}

// The list name for saving or loading: the given one, or the console's answer ("points" for
// an empty line). Empty when there is none (and "refused" set when a given name was refused
// with its reply).
std::string listName(const char* given, const char* defaultPrompt, bool* refused) {
  *refused = false;
  if (given && *given) {
    if (strchr(given, '.')) {
      COM_iRefuse(1, "Use names without a '.' extension\n");
    } else if (!PT_iValidListName(given)) {
      COM_iRefuse(1, "Invalid point list name: %s\n", given);
    } else {
      return given;
    }
    *refused = true;
    return "";
  }
  for (;;) {
    char text[UTL_CONSOLE_LINE] = "";
    int rc = ask(UTL_READ_TEXT, text, nullptr, "%sName of the point list? ", defaultPrompt);
    if (rc == UTL_CONSOLE_ENDED) return "";
    if (rc != 0) return "points";
    if (strchr(text, '.')) UTL_vLogError("Use names without a '.' extension.\n");
    else if (!PT_iValidListName(text)) UTL_vLogError("Invalid point list name: %s\n", text);
    else return text;
  }
}

// The five numbers of a list line as "%d %lf %lf %lf %lf" reads them, and in *end where the
// rest begins; false when one is missing. A number beyond an int reads as one beyond the
// point numbers (the line is then skipped) rather than wrapping.
bool readLine(const char* line, PointRecord* p, int* end) {
  char* at = nullptr;
  errno = 0;
  const long number = strtol(line, &at, 10);
  if (at == line) return false;
  p->number = errno == ERANGE || number > INT_MAX || number < INT_MIN ? INT_MAX : static_cast<int>(number);
  for (double* v : {&p->stageX, &p->stageY, &p->stageZ, &p->value}) {
    const char* from = at;
    *v = strtod(from, &at);
    if (at == from) return false;
  }
  *end = static_cast<int>(at - line);
  return true;
}

// Reads a point-list file into points: 1 when it could not be opened.
// 0 when read, 1 when there is no such file, 2 when it is no regular file (a FIFO or a
// device would hold the controller until someone writes to it).
int readList(const std::string& path, PointList& points) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return 2;
  }
  FILE* f = fdopen(fd, "r");
  if (!f) {
    close(fd);
    return 1;
  }
  char line[kFileLine + 1];
  while (fgets(line, sizeof line, f)) {
    PointRecord p;
    int end = 0;
    if (!readLine(line, &p, &end)) break;
    // A point that is no number would send the stage to nowhere when visited.
    if (!std::isfinite(p.stageX) || !std::isfinite(p.stageY) || !std::isfinite(p.stageZ) || !std::isfinite(p.value))
      break;
    // A number beyond what marks count up to is no point of ours: the line is skipped.
    if (p.number < 1 || p.number > kMaxPointNumber) {
      UTL_vLogError("Point number %d out of range in %s; line skipped.\n", p.number, path.c_str());
      continue;
    }
    const char* rest = line + end;
    rest += strspn(rest, " \t");
    std::string description(rest, strcspn(rest, "\r\n"));
    copyDescription(p.description, description.c_str());
    toMotor(p);
    // One that could not be written back whole is no point of ours either.
    if (!storable(p)) {
      UTL_vLogError("Point %d lies beyond +/-%.0f in %s; line skipped.\n", p.number, kLargestCoordinate, path.c_str());
      continue;
    }
    points.push_back(p);
  }
  fclose(f);
  return 0;
}

// Creates a temporary file of a name no one else holds beside path (never opening what is
// there already, a symbolic link included): the stream and its name, or null.
FILE* createTemporary(const std::string& path, std::string* name) {
  static unsigned s_serial = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[64];
    snprintf(suffix, sizeof suffix, ".%ld.%u.tmp", static_cast<long>(getpid()), s_serial++);
    *name = path + suffix;
    int fd = open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return nullptr;
    }
    FILE* f = fdopen(fd, "w");
    if (!f) {
      close(fd);
      unlink(name->c_str());
    }
    return f;
  }
  return nullptr;
}

// Writes the list through a temporary file, so that a failed write leaves the old list whole:
// the number of points written, or -1.
int writeList(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::string temporary;
  FILE* f = createTemporary(path, &temporary);
  if (!f) return -1;
  int written = 0;
  for (const PointRecord& p : s_points)
    if (fprintf(f, "%d  %+9.2lf  %+9.2lf  %+9.2lf  %+9.2lf  %s\n", p.number, p.stageX, p.stageY, p.stageZ, p.value,
                p.description) > 0)
      ++written;
  bool ok = fflush(f) == 0 && !ferror(f);
  ok = fclose(f) == 0 && ok;
  if (ok) std::filesystem::rename(temporary, path, ec);
  if (!ok || ec) {
    std::filesystem::remove(temporary, ec);
    return -1;
  }
  return written;
}

// Where the stage is, as a trail node.
TrailNode stageNode() {
  return {static_cast<float>(g_MotorTable.x->stagePosition), static_cast<float>(g_MotorTable.y->stagePosition)};
}

// The trail's interval: every refresh that saw a move when emulated, else every eighth.
int trailInterval() { return g_EmulateStage ? 1 : 8; }

}  // namespace

int PT_iValidListName(const char* name) {
  size_t n = strlen(name);
  if (n == 0 || n > static_cast<size_t>(PT_MAX_LIST_NAME)) return 0;
  for (size_t i = 0; i < n; ++i) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return 0;
  }
  return 1;
}

int PT_iFindPointStructure(PointRecord** out, int number) {
  auto it = find(number);
  if (it == s_points.end()) {
    UTL_vLogError("PT_iFindPointStructure: numbering error while searching for point %d.\n", number);
    UTL_vLogError("Point %d not found.\n", number);
    return 1;
  }
  *out = &*it;
  return 0;
}

int PT_iGetPointCount() { return static_cast<int>(s_points.size()); }

int PT_iMarkPoint(int isCommand) {
  PointRecord p;
  if (isCommand && g_pCommand->argCount > 0) {
    double given[3];
    for (int i = 0; i < 3; ++i)
      if (ST_iGetNumber(i, &given[i], 1) != 0)
        return COM_iRefuse(1, "SYNTAX ERROR: provide XYZ coordinates for the MP command.\n");
    p.stageX = given[0];
    p.stageY = given[1];
    p.stageZ = given[2];
    toMotor(p);
    if (!storable(p)) return refuseUnstorable("MP");
    if (g_pCommand->argCount > 3) {
      char text[COM_ARG_LEN] = "";
      if (COM_iGetArgument(g_pCommand, 3, COM_ARG_TEXT, nullptr, nullptr, text, 1) != 0)
        return COM_iRefuse(1, "SYNTAX ERROR: unable to parse the point description sting.\n");
      copyDescription(p.description, text);
    }
  } else {
    if (!takeStagePosition(p)) return COM_iRefuse(1, "Unable to read the stage position.\n");
    if (!storable(p)) return refuseUnstorable("MP");
  }
  int largest = 0;
  for (const PointRecord& q : s_points) largest = std::max(largest, q.number);
  p.number = largest + 1;
  s_points.push_back(p);
  PointRecord& added = s_points.back();
  UTL_vLogInfo("Marking point %d (%.1lf,%.1lf,%.1lf)\n", added.number, added.stageX, added.stageY, added.stageZ);
  if (isCommand) {
    succeed();
    replyPoint(added, true);
  } else {
    if (g_PointLabels) {
      UTL_vLogInfo("Press the key again for a blank description.\n");
      char text[UTL_CONSOLE_LINE] = "";
      if (ask(UTL_READ_TEXT, text, nullptr, "Description: ") == 0) copyDescription(added.description, text);
    }
    pointEvent(added.number, '+');
    UTL_vDisplayKeyHook();
    UTL_vSleep(0.1);
  }
  s_current = tail();
  return 0;
}

int PT_iChangePoint(int isCommand) {
  if (s_points.empty()) return refuseInfo("No points to change.\n");
  int number = 0;
  double given[3];
  bool coordinates = false;
  if (isCommand) {
    if (!numberArgument(&number, "SNYTAX ERROR: provide a point number for the CP command.")) return 1;
    if (g_pCommand->argCount > 1) {
      if (g_pCommand->argCount < 4)
        return COM_iRefuse(0, "SYNTAX ERROR, provide XYZ coordinates for the CP command option.");
      static const char kAxes[] = "XYZ";
      for (int i = 0; i < 3; ++i)
        if (ST_iGetNumber(i + 1, &given[i], 1) != 0)
          return COM_iRefuse(0, "Unable to parse new %c position for CP command!", kAxes[i]);
      coordinates = true;
    }
  } else if (s_points.size() == 1) {
    number = s_points.front().number;
  } else {
    UTL_vLogInfo("Press the key again to cancel.\n");
    if (ask(UTL_READ_INT, nullptr, &number, "Replace which point (1-%d)? ", PT_iGetPointCount()) != 0 || number < 1) {
      UTL_vLogError("Replace point (CP) cancelled.\n");
      return 0;
    }
  }
  PointRecord* p = nullptr;
  if (PT_iFindPointStructure(&p, number) != 0) return COM_iRefuse(0, "Point %d not found.\n", number);
  logLabel(*p);
  if (!isCommand && !confirm("Replace point %d with current stage coords. (y/n)? ", number)) return 0;
  // The point changes only to one the list can keep.
  PointRecord changed = *p;
  if (coordinates) {
    changed.stageX = given[0];
    changed.stageY = given[1];
    changed.stageZ = given[2];
    toMotor(changed);
  } else if (!takeStagePosition(changed)) {
    return COM_iRefuse(1, "Unable to read the stage position.\n");
  }
  if (!storable(changed)) return refuseUnstorable("CP");
  *p = changed;
  if (isCommand) {
    succeed();
    replyPoint(*p, true);
  } else {
    pointEvent(number, '=');
  }
  s_current = tail();
  return 0;
}

int PT_iDeleteSinglePoint(int) {
  if (s_points.empty()) return refuseInfo("No points to delete.\n");
  int number = 0;
  if (!numberArgument(&number, "SNYTAX ERROR: provide a point number for the XP command.")) return 1;
  PointRecord* p = nullptr;
  if (PT_iFindPointStructure(&p, number) != 0) return COM_iRefuse(0, "Point %d not found.\n", number);
  logLabel(*p);
  s_points.erase(find(number));
  succeed();
  s_current = tail();
  return 0;
}

int PT_iDeletePoints(int isCommand, int askFirst) {
  if (s_points.empty()) return refuseInfo("No points to delete.\n");
  if (askFirst && !confirm("Remove points, are you sure (y/n)? ")) {
    succeed();
    return 1;
  }
  s_points.clear();
  s_current = s_points.end();
  UTL_vDisplayDeletePoints();
  UTL_vUpdateDisplayWindow();
  succeed();
  if (!isCommand) {
    pointListChanged();
    pointEvent(-1, '-');
  }
  return 0;
}

int PT_iGetNumPoints() {
  succeed();
  reply("%d", PT_iGetPointCount());
  return 0;
}

int PT_iGetPoint(int byPosition) {
  int number = 0;
  if (COM_iGetArgument(g_pCommand, 0, COM_ARG_INT, &number, nullptr, nullptr, 1) != 0) {
    reply("SYNTAX ERROR: provide a point number for the GP%s", byPosition ? "2 command" : " command");
    return 1;
  }
  if (s_points.empty()) return COM_iRefuse(1, "No points are available.\n");
  const PointRecord* p = nullptr;
  if (byPosition) {
    if (number < 1 || number > PT_iGetPointCount()) return COM_iRefuse(1, "Invalid point number (%d).\n", number);
    p = &*std::next(s_points.begin(), number - 1);
  } else {
    PointRecord* found = nullptr;
    if (PT_iFindPointStructure(&found, number) != 0) {
      COM_iRefuse(1, "Unable to locate point %d.\n", number);
      g_Response.deferred = 0;
      return 0;
    }
    p = found;
  }
  g_Response.status = 0;
  replyPoint(*p, true);
  g_Response.deferred = 0;
  return 0;
}

int PT_iVisitPoint(int isCommand) {
  if (s_points.empty()) return COM_iRefuse(1, "No points to visit.\n");
  int number = 0;
  int lmc = 0;
  if (isCommand) {
    if (!numberArgument(&number, "SNYTAX ERROR: provide a point number for the VP command.\n")) return 1;
    if (!COM_bOptionalArgument(1, &lmc)) return COM_iRefuse(1, "SYNTAX ERROR: use \"VP,point[,use_lmc]\"\n");
  } else if (s_points.size() == 1) {
    number = s_points.front().number;
  } else {
    UTL_vLogInfo("Press the key again to cancel.\n");
    for (;;) {
      number = 0;
      if (ask(UTL_READ_INT, nullptr, &number, "Visit which point (1-%d)? ", PT_iGetPointCount()) != 0 ||
          number == 0)
        return 0;
      if (number > 0) break;
      UTL_vLogError("Choose a point between 1 and %d.\n", PT_iGetPointCount());
    }
  }
  PointRecord* p = nullptr;
  if (PT_iFindPointStructure(&p, number) != 0) return COM_iRefuse(0, "Point %d not found.\n", number);
  int failed = moveTo(*p);
  // A stroke cut short leaves the stage off the point; a point not started takes no stroke.
  if (failed == 0) failed = TM_iWaitAxisGroup(7, (lmc != 0 && g_LmcReset) ? 1 : 0, 0);
  // Positions not read now cannot show the point reached.
  failed |= ST_vUpdatePositions();
  if (failed || !arrived(*p)) return positionFailure("VP");
  if (isCommand) {
    g_Response.deferred = g_SyncMode;
    g_Response.status = 0;
    replyPoint(*p, false);
  }
  logLabel(*p);
  s_current = find(number);
  return 0;
}

int PT_iStepPoint(int direction) {
  if (s_points.size() < 2 || s_current == s_points.end()) return 0;
  PointList::iterator next;
  if (direction > 0) next = std::next(s_current) == s_points.end() ? s_points.begin() : std::next(s_current);
  else next = s_current == s_points.begin() ? tail() : std::prev(s_current);
  // The stage never moves under light that did not go off.
  if (SH_iSaveRestoreShutters(1) != 0) return 1;
  int failed = moveTo(*next);
  if (failed == 0) failed = TM_iWaitAxisGroup(7, g_LmcReset, 0);
  failed |= ST_vUpdatePositions();
  if (failed || !arrived(*next)) {
    positionFailure(direction > 0 ? ">" : "<");
    // The step answers its failure either way; a shutter that does not reopen is logged.
    (void)SH_iSaveRestoreShutters(2);
    return 1;
  }
  logLabel(*next);
  s_current = next;
  return SH_iSaveRestoreShutters(2) != 0 ? 1 : 0;
}

int PT_iSavePoints(const char* given) {
  if (s_points.empty()) return COM_iRefuse(1, "No points are available to save.\n");
  bool refused = false;
  std::string name = listName(given, "Press key again to save the default list (points).\n", &refused);
  if (refused) return 1;
  if (name.empty()) return COM_iRefuse(1, "No point list was saved.\n");
  std::string path = listPath(name);
  int written = writeList(path);
  if (written < 0) return COM_iRefuse(1, "Unable to open %s.\n", name.c_str());
  UTL_vLogInfo("Saved %d points in %s\n", written, path.c_str());
  succeed();
  reply("%d", written);
  return 0;
}

int PT_iLoadPoints(int isCommand, const char* given) {
  bool refused = false;
  std::string name = listName(given, "Press key again to load the default list (points).\n", &refused);
  if (refused) return 1;
  if (name.empty()) {
    UTL_vLogError("No point list was loaded.\n");
    return 1;
  }
  // The list read stands apart until it holds a point: a missing or empty file keeps the old one.
  PointList loaded;
  int read = readList(listPath(name), loaded);
  if (read == 2) {
    UTL_vLogError("%s is not a regular file.\n", listPath(name).c_str());
    return COM_iRefuse(1, "Unable to find point list: %s.\n", name.c_str());
  }
  if (read != 0) return COM_iRefuse(0, "Unable to find point list: %s.\n", name.c_str());
  if (loaded.empty()) return COM_iRefuse(1, "No points found in %s\n", name.c_str());
  if (!s_points.empty()) PT_iDeletePoints(kConsoleForm, 0);
  s_points.swap(loaded);
  UTL_vLogInfo("Loaded %d points from %s\n", PT_iGetPointCount(), name.c_str());
  PT_iShowPoints();
  if (!isCommand) {
    pointListChanged();
    pointEvent(-1, '+');
  }
  reply("%d", PT_iGetPointCount());
  s_current = s_points.begin();
  return 0;
}

int PT_iShowPoints() {
  succeed();
  for (const PointRecord& p : s_points) UTL_iDisplayPoints(&p, 0);
  return 0;
}

// ---- the trail ----

int PT_iInitTrail() {
  s_trailInterval = trailInterval();
  s_trail.clear();
  s_trail.push_back(stageNode());
  s_trailCurrent = 0;
  return 0;
}

int PT_iResetTrail() {
  s_trail.clear();
  return PT_iInitTrail();
}

int PT_iRecordTrail() {
  if (s_trailState != 1) return 0;
  if (++s_refreshCounter < s_trailInterval) return 0;
  s_refreshCounter = 0;
  if (s_trail.size() >= static_cast<size_t>(PT_MAX_TRAIL_NODES)) s_trail.pop_front();
  s_trail.push_back(stageNode());
  s_trailCurrent = s_trail.size() - 1;
  return 1;
}

int PT_iToggleTrail() {
  if (s_trailState == 0) {
    s_trailState = 1;
    UTL_vLogInfo("Cursor trail turned on.\n");
  } else if (s_trailState == 1) {
    s_trailState = 0;
    UTL_vLogInfo("Cursor trail turned off.\n");
  }
  return 0;
}

int PT_iClearTrail(int isCommand) {
  if (isCommand) {
    PT_iResetTrail();
    UTL_vUpdateDisplayWindow();
    succeed();
    UTL_vLogInfo("Trail cleared from the client...\n");
  } else {
    for (StatusChannel* c : g_StatusChannels) c->trailCleared = 1;
  }
  return 0;
}

int PT_iRetrackTrail(int direction, int isCommand) {
  if (s_trailState != 1) return 1;
  s_trailState = 2;
  UTL_vLogInfo("Retracking stage trail...\n");
  int steps = kConsoleRetraceSteps;
  double delay = 0;
  if (isCommand) {
    steps = 1;
    if (!COM_bOptionalArgument(0, &steps)) {
      s_trailState = 1;
      return COM_iRefuse(1, "SYNTAX ERROR: invalid step count for the %s command.\n", direction < 0 ? "BAK" : "FOR");
    }
    // A delay whose milliseconds do not fit a count is no delay anyone meant; a long one is
    // cut to an hour (the pause ends on "X" and on a close request anyway).
    if (!COM_bOptionalArgument(1, &delay) || delay > kLongestDelayMs / 1000.0) {
      s_trailState = 1;
      return COM_iRefuse(1, "SYNTAX ERROR: invalid delay for the %s command.\n", direction < 0 ? "BAK" : "FOR");
    }
    if (!(delay > 0)) delay = 0;
    delay = std::min(delay, kLongestDelay);
  } else {
    UTL_vUpdateDisplay(0);
  }
  if (steps < 1) steps = 1;
  for (int step = 0; step < steps; ++step) {
    bool atEnd = direction < 0 ? s_trailCurrent == 0 : s_trailCurrent + 1 >= s_trail.size();
    if (atEnd) {
      UTL_vLogInfo("%s", direction < 0 ? "At start of stage trail.\n" : "At end of stage trail.\n");
      steps = step + 1;
    } else {
      s_trailCurrent = direction < 0 ? s_trailCurrent - 1 : s_trailCurrent + 1;
      const TrailNode& node = s_trail[s_trailCurrent];
      // The trail holds stage coordinates; the motors are driven in their own.
      double mx = 0, my = 0, mz = 0;
      TM_iStageToMotor(1, node.x, node.y, g_MotorTable.z->stagePosition, &mx, &my, &mz, 1);
      const double target[3] = {mx, my, mz};
      const bool xy[3] = {true, true, false};
      int failed = ST_iStartAxes(target, xy, 0);
      if (failed == 0) failed = TM_iWaitForMotors(g_MotorTable.yArray, g_YMotorCount, g_EncoderCheck, 1, 0);
      // Seen by the display while retracing, the position is not recorded as a new node; one
      // not read keeps the last one read, and the next step reads it again.
      (void)ST_vUpdatePositions();
      // A refused move ends the retrace (the nodes are places the stage has been).
      if (failed) {
        s_trailState = 1;
        return positionFailure(direction < 0 ? "BAK" : "FOR");
      }
    }
    KP_vFlushKeys();
    UTL_vUpdateDisplay(0);
    if (delay > 0 && COM_iPause(delay, 1)) break;
  }
  succeed();
  s_trailState = 1;
  return 0;
}

int PT_iGetTrailState() { return s_trailState; }
int PT_iGetTrailNodeCount() { return static_cast<int>(s_trail.size()); }
