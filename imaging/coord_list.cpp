// The gauge calibration's point lists, their statistics and its files.
#include "imaging/coord_list.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <system_error>

#include "common/build_info.h"
#include "common/cfg.h"
#include "common/utl.h"
#include "common/utl_log.h"
#include "imaging/gauge.h"
#include "stage/tm_coord.h"
#include "stage/tm_motor.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kProduct = "rk200_qv";
// Product name used in the coordinate file's title line, the gauge log's title line and the gauge
// log's file name.
constexpr double kDegreesPerRadian = 57.29577950560105;
// Turns radians into degrees for the angles printed in the gauge log; for example, 0.01 rad prints
// as +0.5730.
constexpr double kPi = 3.141592654;
// Divides the ripple phase to turn it into degrees. Its twin below divides the ripple frequency,
// so that a stored value of about 6.283 prints as one cycle per unit.
constexpr double kTwoPi = 6.283185308;
// Separator line printed before a titled error report and before the best-fit parameters.
const char kDots[] = "............................................................................\n";

// Turns an int index into a vector subscript; every caller has already kept it within 0..count-1.
size_t index(int i) { return static_cast<size_t>(i); }

// No points and no room for any: what a list is when its arrays cannot be had.
void emptyList(CoordList* l) {
  // Empties the four parallel arrays; shrink_to_fit then asks the vectors to give back their
  // storage, though the request is not binding.
  l->ids.clear();
  l->flags.clear();
  l->points.clear();
  l->values.clear();
  l->ids.shrink_to_fit();
  l->flags.shrink_to_fit();
  l->points.shrink_to_fit();
  l->values.shrink_to_fit();
  // With capacity 0, iCoordListAddPoint refuses every point, so a list left like this cannot be
  // written past its arrays.
  l->capacity = l->count = l->active = l->discarded = 0;
}

// Formats into a line and passes it to vPrintToConsoleAndFile.
void printLine(FILE* file, const char* format, ...) __attribute__((format(printf, 2, 3)));
void printLine(FILE* file, const char* format, ...) {
  // vsnprintf cuts the text at 1023 characters plus the terminator.
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  vPrintToConsoleAndFile(file, text);
}

// Euclidean distance in 3D; it gives the outlier distances and the ERROR column of a row.
double distance(const GaugePoint& a, const GaugePoint& b) {
  const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return sqrt(dx * dx + dy * dy + dz * dz);
}

// Maps one point from motor to stage coordinates with the given conversion; toMotor below maps the
// other way.
GaugePoint toStage(int conversion, const GaugePoint& p) {
  GaugePoint s{};
  TM_iMotorToStage(conversion, p[0], p[1], p[2], &s[0], &s[1], &s[2], 1);
  return s;
}

GaugePoint toMotor(int conversion, const GaugePoint& p) {
  GaugePoint m{};
  TM_iStageToMotor(conversion, p[0], p[1], p[2], &m[0], &m[1], &m[2], 1);
  return m;
}

// Pairs are matched by position, so only the first min(count) points of two lists are compared.
int pairCount(const CoordList* a, const CoordList* b) { return std::min(a->count, b->count); }

// The current objective's stop name and values, or blanks when the lens changer has none.
void objective(std::string* name, double* value1, double* value2) {
  *name = "";
  *value1 = *value2 = 0;
  const MotorRecord* lens = g_MotorTable.lens;
  // No lens changer, no stops or no current stop leaves the blanks in place.
  if (!lens || lens->stopCount <= 0 || lens->currentStop < 0) return;
  const size_t stop = index(lens->currentStop);
  // Each stop array is checked on its own, so a short names array still lets the values through.
  if (stop < lens->stopNames.size()) *name = lens->stopNames[stop];
  if (stop < lens->stopValues1.size()) *value1 = lens->stopValues1[stop];
  if (stop < lens->stopValues2.size()) *value2 = lens->stopValues2[stop];
}

// A missing motor record prints an LMC of 0.
double lmcOf(const MotorRecord* r) { return r ? r->lmcValue : 0; }

std::string dateLine() {
  char text[64];
  UTL_vDateTimeLine(text, sizeof text);
  return text;
}

// A new coordinate file of this minute; an earlier file of the same name is never overwritten.
std::shared_ptr<FILE> createCoordFile(std::string* path) {
  int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
  UTL_iGetDate(&day, &month, &year);
  UTL_iGetTime(&hour, &minute, &second);
  const std::string folder = CAM_sGaugeCoordFolder();
  std::error_code ec;
  // The error code is only collected here; a folder that cannot be made shows up as the fopen
  // failure below.
  fs::create_directories(folder, ec);
  char base[96];
  // File name holds the date and time down to the minute; two files made in the same minute get
  // the suffixes _2, _3 and so on.
  snprintf(base, sizeof base, "gauge_coords_%04d_%02d_%02d_%02d_%02d", year, month, day, hour, minute);
  for (int n = 1; n < 1000; ++n) {
    std::string name = folder + "/" + base + (n == 1 ? std::string() : "_" + std::to_string(n)) + ".log";
    // Mode "wx" creates the file exclusively: it fails with EEXIST when the name is taken, which
    // moves the loop on to the next suffix.
    FILE* f = fopen(name.c_str(), "wx");
    if (f) {
      *path = name;
      // Closed with fclose only when the last shared_ptr lets go of it; the expected and measured
      // lists share this one handle.
      return std::shared_ptr<FILE>(f, fclose);
    }
    // Any failure other than a taken name ends the search at once.
    if (errno != EEXIST) {
      UTL_vLogError("Unable to create gauge coordinate file %s (%s).\n", name.c_str(), strerror(errno));
      return nullptr;
    }
  }
  // Reached only when base.log and base_2.log through base_999.log all exist.
  UTL_vLogError("Unable to create a gauge coordinate file in %s: every name of this minute is taken.\n",
                folder.c_str());
  return nullptr;
}

// "Number of ... Points: n" and the like: the number after the colon.
int numberAfterColon(const std::string& line) {
  size_t colon = line.find(':');
  // No colon gives 0, and so does no digit after it. For example, "Number of Points: 12" gives 12.
  if (colon == std::string::npos) return 0;
  char* end = nullptr;
  // errno is cleared so that ERANGE can only come from this strtoll call.
  errno = 0;
  const long long n = strtoll(line.c_str() + colon + 1, &end, 10);
  if (end == line.c_str() + colon + 1) return 0;
  // A count beyond what an int holds is as many as one can be (the rows decide).
  if (errno == ERANGE || n > INT_MAX) return n < 0 ? 0 : INT_MAX;
  // Negative counts become 0. For example, ": -5" gives 0.
  return n < 0 ? 0 : static_cast<int>(n);
}

bool getLine(std::ifstream& in, std::string* line) {
  if (!std::getline(in, *line)) return false;
  // Drops a trailing carriage return, so that a file with CRLF line ends still matches "Type:
  // name" exactly.
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

}  // namespace

std::string CAM_sGaugeCoordFolder() { return std::string(CFG_sGetRootFolder()) + "/log/gauge_coords"; }

// An existing *list is reused and keeps its object; a null one is allocated. A negative capacity
// counts as 0, and null names become empty strings.
int iCoordListCreate(CoordList** list, int capacity, const char* name, const char* shortName, const char* label) {
  if (!list) return 1;
  const size_t n = index(std::max(capacity, 0));
  CoordList* l = *list;
  try {
    if (!l) l = *list = new CoordList;
    l->name = name ? name : "";
    l->shortName = shortName ? shortName : "";
    l->label = label ? label : "";
  } catch (const std::bad_alloc&) {
    UTL_vLogError("Unable to allocate a coordinate list of %d points.\n", capacity);
    if (l) emptyList(l);
    return 1;
  }
  // Clears the old points and counters before the new arrays are assigned, so no earlier point
  // survives a re-create.
  emptyList(l);
  try {
    l->ids.assign(n, 0);
    l->flags.assign(n, 0);
    l->points.assign(n, GaugePoint{});
    l->values.assign(n, 0.0);
  } catch (const std::bad_alloc&) {
    // A valid list without room: every point added to it is refused.
    UTL_vLogError("Unable to allocate a coordinate list of %d points.\n", capacity);
    emptyList(l);
    return 1;
  }
  // Capacity is set only once all four arrays hold n entries, so capacity never exceeds their
  // size.
  l->capacity = static_cast<int>(n);
  return 0;
}

// Appends one point with flag 1; the active and discarded counters are not touched.
int iCoordListAddPoint(CoordList* list, int id, double x, double y, double z, double value) {
  if (!list) return 1;
  // The arrays hold capacity points and not one more.
  if (list->count >= list->capacity) {
    UTL_vLogError("Coordinate list %s is full (%d points); point %d not added.\n", list->name.c_str(),
                  list->capacity, id);
    return 1;
  }
  const size_t i = index(list->count);
  // A list read from a file grows as its rows come, up to the count the file claims.
  if (i >= list->points.size() || i >= list->ids.size() || i >= list->flags.size() || i >= list->values.size()) {
    try {
      // Grows all four arrays by one together so that they stay parallel; count is still unchanged
      // if a resize throws.
      list->ids.resize(i + 1, 0);
      list->flags.resize(i + 1, 0);
      list->points.resize(i + 1, GaugePoint{});
      list->values.resize(i + 1, 0.0);
    } catch (const std::bad_alloc&) {
      UTL_vLogError("Coordinate list %s cannot grow past %d points; point %d not added.\n", list->name.c_str(),
                    list->count, id);
      return 1;
    }
  }
  list->ids[i] = id;
  list->flags[i] = 1;
  list->points[i] = {x, y, z};
  list->values[i] = value;
  ++list->count;
  return 0;
}

// Adds to dest the sum of a's point i and b's point j, with b's id and value. For example, (1,2,3)
// plus (10,0,0) adds (11,2,3).
int iCoordListAddSum(CoordList* dest, const CoordList* a, int i, const CoordList* b, int j) {
  if (!dest || !a || !b || i < 0 || j < 0 || i >= a->count || j >= b->count) return 1;
  const GaugePoint& p = a->points[index(i)];
  const GaugePoint& q = b->points[index(j)];
  return iCoordListAddPoint(dest, b->ids[index(j)], q[0] + p[0], q[1] + p[1], q[2] + p[2], b->values[index(j)]);
}

int iCoordListFree(CoordList** list) {
  // A null handle or an already freed list returns 1.
  if (!list || !*list) return 1;
  delete *list;
  *list = nullptr;
  return 0;
}

// Compares every id of a with every id of b; each equal pair adds one summed point, so a duplicate
// id adds several. Filling dest ends the scan early and still returns 0.
int iMatchCoordLists(CoordList* dest, const CoordList* a, const CoordList* b) {
  if (!dest || !a || !b) return 1;
  dest->count = 0;
  // active is reset but not raised by the additions.
  dest->active = 0;
  for (int i = 0; i < a->count; ++i)
    for (int j = 0; j < b->count; ++j) {
      if (dest->count >= dest->capacity) return 0;
      if (a->ids[index(i)] == b->ids[index(j)]) iCoordListAddSum(dest, a, i, b, j);
    }
  return 0;
}

// Distance of each pair after mapping the expected point to stage coordinates; a pair whose
// distance lies more than threshold sample deviations above the mean is flagged 0 in both lists.
int iRejectConversionOutliers(int conversion, CoordList* expected, CoordList* measured, double threshold) {
  expected->discarded = measured->discarded = 0;
  const int n = pairCount(expected, measured);
  // Fewer than two pairs give no deviation; returns 1 with flags untouched and discarded at 0.
  if (n <= 1) return 1;
  std::vector<double> d(index(n));
  double mean = 0;
  for (int i = 0; i < n; ++i) {
    d[index(i)] = distance(toStage(conversion, expected->points[index(i)]), measured->points[index(i)]);
    mean += d[index(i)];
  }
  mean /= n;
  double squares = 0;
  for (double v : d) squares += (mean - v) * (mean - v);
  // Sample deviation. For example, distances 1,1,1,5 give a mean of 2, squares of 12 and sigma
  // sqrt(12/3)=2, so (5-2)/2=1.5 drops the fourth pair when the threshold is 1.
  const double sigma = sqrt(squares / (n - 1));
  // Distances that are all equal give sigma near 0; nothing is rejected and 1 is returned.
  if (sigma < 1e-7) return 1;
  int active = 0;
  for (int i = 0; i < n; ++i) {
    // One-sided test: only distances above the mean are dropped. Flags are only ever cleared here,
    // never set back to 1.
    if ((d[index(i)] - mean) / sigma > threshold) {
      expected->flags[index(i)] = measured->flags[index(i)] = 0;
      ++expected->discarded;
      ++measured->discarded;
    } else {
      ++active;
    }
  }
  // Counts the pairs kept in this pass, whatever flag they had before.
  expected->active = measured->active = active;
  return 0;
}

// Fails only when the conversion cannot be retrieved. With after set, it writes each pair's row
// (expected, measured mapped to motor) to the expected list's file, then logs error statistics
// over the pairs whose expected flag is 1.
int iReportConversionErrors(int after, int conversion, CoordList* expected, CoordList* measured, FILE* log,
                            int withTitle, const char* title) {
  CoordConversion* c = nullptr;
  if (TM_iGetSetCoordConversion(conversion, &c, TM_COORD_GET) != 0 || !c) {
    UTL_vLogError("Unable to retrieve the best-fit coordinate conversion.\n");
    return 1;
  }
  // Without a log, only the conversion check is made.
  if (!log) return 0;
  const int count = pairCount(expected, measured);
  FILE* rows = expected->file.get();

  struct Taken {
    double d[3];
    double r;
  };
  std::vector<Taken> taken;
  taken.reserve(index(count));
  double sumAbs[3] = {0, 0, 0}, sumR = 0;
  double maxAbs[3] = {0, 0, 0}, maxR = 0;
  int maxR_at = -1;
  double maxAt[3] = {0, 0, 0};
  double pairSum = 0, pairMax = 0;
  for (int i = 0; i < count; ++i) {
    const GaugePoint& e = expected->points[index(i)];
    const GaugePoint& m = measured->points[index(i)];
    GaugePoint q{};
    if (after) {
      q = toMotor(conversion, m);
      if (rows) vCoordListPrintRow(i + 1, e, q, measured->flags[index(i)], rows);
    }
    // Rows are written for discarded pairs too, but those pairs stay out of the statistics.
    if (!expected->flags[index(i)]) continue;
    const GaugePoint p = after ? toStage(conversion, e) : e;
    Taken t{};
    for (int a = 0; a < 3; ++a) {
      const size_t k = index(a);
      // Error is measured minus expected, with expected first mapped to stage coordinates when
      // after is set.
      t.d[a] = m[k] - p[k];
      const double abs = std::fabs(t.d[a]);
      sumAbs[a] += abs;
      if (abs > maxAbs[a]) {
        maxAbs[a] = abs;
        // Keeps the measured coordinate on that axis where its largest error occurred.
        maxAt[a] = m[k];
      }
    }
    t.r = sqrt(t.d[0] * t.d[0] + t.d[1] * t.d[1] + t.d[2] * t.d[2]);
    sumR += t.r;
    // maxR_at < 0 lets the first kept point set the maximum even when its error is 0.
    if (t.r > maxR || maxR_at < 0) {
      maxR = t.r;
      maxR_at = i;
    }
    if (after) {
      double pointSum = 0;
      for (int a = 0; a < 3; ++a) {
        const size_t k = index(a);
        // Per axis: the stage-space error m-S(e) against the motor-space difference e-M(m). Each
        // point's three values are summed for the average, while the maximum is taken over single
        // axes.
        const double pair = std::fabs(t.d[a] - (e[k] - q[k]));
        pointSum += pair;
        pairMax = std::max(pairMax, pair);
      }
      pairSum += pointSum;
    }
    taken.push_back(t);
  }
  if (rows) fflush(rows);

  // n counts only the kept pairs, so the averages exclude discarded points.
  const int n = static_cast<int>(taken.size());
  double avgAbs[3] = {0, 0, 0}, avgR = 0, spread[3] = {0, 0, 0}, spreadR = 0, avgPair = 0;
  if (n > 0) {
    for (int a = 0; a < 3; ++a) avgAbs[a] = sumAbs[a] / n;
    avgR = sumR / n;
    avgPair = pairSum / n;
  }
  if (n > 1) {
    double sq[3] = {0, 0, 0}, sqR = 0;
    for (const Taken& t : taken) {
      // Spread of the absolute axis errors around their mean, using n-1; with one point, every
      // spread stays 0.
      for (int a = 0; a < 3; ++a) sq[a] += (std::fabs(t.d[a]) - avgAbs[a]) * (std::fabs(t.d[a]) - avgAbs[a]);
      sqR += (avgR - t.r) * (avgR - t.r);
    }
    for (int a = 0; a < 3; ++a) spread[a] = sqrt(sq[a] / (n - 1));
    spreadR = sqrt(sqR / (n - 1));
  }

  if (withTitle) {
    vPrintToConsoleAndFile(log, kDots);
    if (title && *title) printLine(log, "%s\n", title);
  }
  vPrintToConsoleAndFile(log, after ? "\nAfter Coordinate Conversion:\n" : "\nBefore Coordinate Conversion:\n");
  printLine(log, "Avg radial error: %8.6f +/- %8.6f um (n=%d)\n", avgR, spreadR, n);
  const char axes[] = "XYZ";
  for (int a = 0; a < 3; ++a) printLine(log, "Avg %c error:      %8.6f +/- %8.6f um\n", axes[a], avgAbs[a], spread[a]);
  // The place of the largest radial error is that point's measured position.
  GaugePoint at{};
  // With no kept point, the place prints as the origin and the maximum as 0.
  if (maxR_at >= 0) at = measured->points[index(maxR_at)];
  printLine(log, "Max radial error: %8.6f um at (%+.2f, %+.2f, %+.2f)\n", maxR, at[0], at[1], at[2]);
  for (int a = 0; a < 3; ++a)
    printLine(log, "Max %c error:     %8.5f um at %c=%+8.3f\n", axes[a], maxAbs[a], axes[a], maxAt[a]);
  if (after) {
    printLine(log, "Avg transform pair error:  %.6f um\n", avgPair);
    printLine(log, "Max transform pair error:  %.6f um\n\n", pairMax);
  }
  fflush(log);
  return 0;
}

// Creates the coordinate file on first use and gives the same handle and name to measured. A later
// call writes another header block into the same file.
int iCoordListOpenFile(CoordList* expected, CoordList* measured, int withHeader) {
  if (!expected) return 1;
  if (!expected->file) {
    std::string path;
    std::shared_ptr<FILE> f = createCoordFile(&path);
    if (!f) return 1;
    expected->file = f;
    expected->fileName = path;
    if (measured) {
      measured->file = f;
      measured->fileName = path;
    }
  }
  FILE* f = expected->file.get();
  std::string name;
  double value1 = 0, value2 = 0;
  objective(&name, &value1, &value2);
  fprintf(f, "Gauge Slide Coordinate File (%s, build %s)\n\n", kProduct, BUILD_sGetNumber());
  fprintf(f, "Type: %s\n", expected->name.c_str());
  fprintf(f, "Date: %s", dateLine().c_str());
  fprintf(f, "File: %s\n", expected->fileName.c_str());
  fprintf(f, "Objective: %s, #%.0f, %.4f\n", name.c_str(), value1, value2);
  fprintf(f, "X,Y LMC:   %.1f, %.1f\n", lmcOf(g_MotorTable.x), lmcOf(g_MotorTable.y));
  // Counts as the lists hold them now; iReadGaugeCoordFile reads back only the total.
  fprintf(f, "Number of           Points: %d\n", expected->count);
  fprintf(f, "Number of Active    Points: %d\n", expected->active);
  fprintf(f, "Number of Discarded Points: %d\n", expected->discarded);
  if (withHeader) vCoordListPrintHeader(expected);
  // Rows are written only when measured is given; the INC column takes the measured list's flag.
  const int rows = measured ? pairCount(expected, measured) : 0;
  for (int i = 0; i < rows; ++i)
    vCoordListPrintRow(i + 1, expected->points[index(i)], measured->points[index(i)], measured->flags[index(i)], f);
  fflush(f);
  return 0;
}

void vCoordListPrintHeader(CoordList* list) {
  if (!list || !list->file) return;
  FILE* f = list->file.get();
  fprintf(f, "\n-------------------------------------------------------------------------------\n");
  // iReadGaugeCoordFile finds the rows by the "  Pnt " in this line.
  fprintf(f, "\n  Pnt       EX        MX        EY        MY        EZ        MZ  INC  ERROR\n");
}

void vCoordListPrintRow(int number, const GaugePoint& expected, const GaugePoint& measured, int flag, FILE* file) {
  if (!file) return;
  // ERROR is the distance between the two points exactly as passed in.
  fprintf(file, "%5d   %+9.2f %+9.2f %+9.2f %+9.2f %+9.2f %+9.2f %2d %9.2f\n", number, expected[0], measured[0],
          expected[1], measured[1], expected[2], measured[2], flag, distance(expected, measured));
}

void vPrintToConsoleAndFile(FILE* file, const char* text) {
  // Every text goes to the info log, and to the file only when there is one.
  UTL_vLogInfo("%s", text);
  if (file) fputs(text, file);
}

int iReadGaugeCoordFile(CoordList** expected, CoordList** measured, const char* fileName, const char* name,
                        const char* shortName, double value) {
  // Looks up fileName plus ".log" in the coordinate folder; a null fileName reads the folder's
  // bare ".log".
  const std::string path = CAM_sGaugeCoordFolder() + "/" + (fileName ? fileName : "") + ".log";
  std::ifstream in(path);
  if (!in) {
    UTL_vLogError("Coord file not found.\n");
    return 1;
  }
  // The table of this pair: its "Type" line, then its own point count, then its rows from the
  // one after the column header.
  const std::string typeLine = std::string("Type: ") + (name ? name : "");
  std::string line;
  bool found = false;
  while (!found && getLine(in, &line)) found = line == typeLine;
  int n = 0;
  if (found) {
    found = false;
    while (!found && getLine(in, &line)) {
      // Only the total line matches this spacing; the Active and Discarded lines differ before
      // "Points". If the header is never found, the count is reset to 0 below.
      if (line.find("Number of           Points") != std::string::npos) n = numberAfterColon(line);
      found = line.find("  Pnt ") != std::string::npos;
    }
  }
  if (!found) n = 0;
  // Old lists are freed first, so the caller's pointers end up naming only the new lists.
  iCoordListFree(expected);
  iCoordListFree(measured);
  // The count is the file's claim, not a size to allocate: the lists start empty and grow
  // with the rows actually there, up to that count.
  const int createdE = iCoordListCreate(expected, 0, name, shortName, "Expected");
  const int createdM = iCoordListCreate(measured, 0, name, shortName, "Measured");
  if (createdE != 0 || createdM != 0) return 1;
  (*expected)->capacity = (*measured)->capacity = std::max(n, 0);
  int read = 0;
  bool more = n > 0 && getLine(in, &line);
  // A row is longer than nine characters; a shorter line ends the table.
  while (more && read < n && line.size() > 9) {
    int number = 0, flag = 0;
    double ex = 0, mx = 0, ey = 0, my = 0, ez = 0, mz = 0;
    // A field beyond an int, or a coordinate that is no finite number, ends the table like
    // any unreadable row: the calibration would carry it to the stage.
    std::istringstream row(line);
    // Fields follow vCoordListPrintRow's order; the trailing ERROR column is not read.
    if (!(row >> number >> ex >> mx >> ey >> my >> ez >> mz >> flag)) break;
    if (!std::isfinite(ex) || !std::isfinite(mx) || !std::isfinite(ey) || !std::isfinite(my) || !std::isfinite(ez) ||
        !std::isfinite(mz))
      break;
    if (iCoordListAddPoint(*expected, number, ex, ey, ez, 0) != 0 ||
        iCoordListAddPoint(*measured, number, mx, my, mz, value) != 0) {
      (*expected)->count = (*measured)->count = read;
      break;
    }
    (*expected)->flags[index(read)] = (*measured)->flags[index(read)] = flag;
    ++read;
    more = getLine(in, &line);
  }
  (*expected)->capacity = (*measured)->capacity = read;
  return 0;
}

int iWriteGaugeLog(FILE** log, const GaugeScanSetup* setup, const CoordList* stepList, double umPerPixelX,
                   double umPerPixelY, int withFit, double residual, int conversion) {
  const std::string root = CFG_sGetRootFolder();
  const std::string path = root + "/log/" + kProduct + "_gauge.log";
  FILE* f = fopen(path.c_str(), "a");
  if (!f) {
    // Fallback sits beside the root folder: root "/data/app" gives "/data/app_gauge.log".
    const std::string fallback = root + "_gauge.log";
    UTL_vLogError("Unable to open gauge log file: %s...\n", path.c_str());
    UTL_vLogError("Saving log in: %s...\n", fallback.c_str());
    f = fopen(fallback.c_str(), "a");
    if (!f) {
      UTL_vLogError("Unable to open gauge log file. No record made.\n");
      return 1;
    }
  }
  *log = f;
  vPrintToConsoleAndFile(f, "====================================================================\n");
  printLine(f, "Coordinate Gauge Log (%s, build %s)\n", kProduct, BUILD_sGetNumber());
  printLine(f, "Date: %s\n", dateLine().c_str());
  printLine(f, "Coordinate File:              %s\n", stepList ? stepList->fileName.c_str() : "");
  printLine(f, "Nominal Pixel Size:           %.3f x %.3f um\n", umPerPixelX, umPerPixelY);
  printLine(f, "X & Y LMC:                    %.1f   %.1f um\n", lmcOf(g_MotorTable.x), lmcOf(g_MotorTable.y));
  printLine(f, "Gauge Slide Type:             %d\n", setup->gaugeType);
  printLine(f, "Gauge Slide Col/Rows Scanned: %d x %d\n", setup->spotColumns, setup->spotRows);
  printLine(f, "Sub-spot Col/Rows Scanned:    %d x %d\n", setup->subColumns, setup->subRows);
  printLine(f, "Step Spots along X/Y:         %d x %d\n", setup->stepsX, setup->stepsY);
  printLine(f, "Step Size  along X/Y:         %.3f x %.3f\n\n", setup->stepSizeX, setup->stepSizeY);
  if (withFit) {
    CoordConversion* c = nullptr;
    if (TM_iGetSetCoordConversion(conversion, &c, TM_COORD_GET) != 0 || !c) {
      fflush(f);
      return 1;
    }
    vPrintToConsoleAndFile(f, kDots);
    printLine(f, "Best-fit Parameters (residual=%.1f):\n", residual);
    printLine(f, "Transform type:     %d\n", c->type);
    printLine(f, "Camera/Stage Angle: %+.4f\n", c->cameraAngle * kDegreesPerRadian);
    // XY angle printed in degrees, plus 90.
    printLine(f, "X/Y Stage Angle:    %+.4f\n", c->xyAngle * kDegreesPerRadian + 90);
    const char axes[] = "XYZ";
    for (int a = 0; a < 3; ++a)
      printLine(f, "%c Distance Scaling: %.6f (motor=%.6f, optical=%.6f)\n", axes[a], c->scale[a], c->aux1[a],
                c->aux2[a]);
    for (int a = 0; a < 3; ++a) printLine(f, "%c Origin Offset:    %+.3f\n", axes[a], c->offset[a]);
    if (c->type == TM_COORD_RIPPLE)
      for (int a = 0; a < 3; ++a)
        printLine(f, "%c Ripple (Amp,Freq,Phase):  %+.4f, %+.4f, %+.4f\n", axes[a], c->rippleAmp[a],
                  c->rippleFreq[a] / kTwoPi, c->ripplePhase[a] * 180 / kPi);
  }
  fflush(f);
  return 0;
}
