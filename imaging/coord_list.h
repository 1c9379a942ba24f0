#pragma once
#include <cstdio>
#include <string>

#include "imaging/spot.h"
#include "stage/coord_list.h"

// The point lists of the gauge calibration (pairs of an expected and a measured list with the
// same numbering), the statistics that compare a pair before and after a coordinate conversion,
// and the calibration's files: the coordinate file with one table per pair, the gauge log, and
// the reader of a stored coordinate file. Conversions are addressed by their slot number.

struct GaugeScanSetup;

// Makes the list when *list is empty, sized for capacity points (zeroed), with its texts; count
// and active 0. 0, or 1 when it cannot be made: an existing list is then left valid and empty,
// with no room (capacity 0).
int iCoordListCreate(CoordList** list, int capacity, const char* name, const char* shortName, const char* label);
// Stores the point after the last with flag 1, growing the arrays when a list read from a file
// has fewer than its capacity. A full list takes nothing: 1, logged (likewise without memory).
int iCoordListAddPoint(CoordList* list, int id, double x, double y, double z, double value);
// Adds b[j] + a[i] to dest with b[j]'s id and value; 1 when it does not fit or an index is bad.
int iCoordListAddSum(CoordList* dest, const CoordList* a, int i, const CoordList* b, int j);
// Frees the list (its hold on the coordinate file too) and empties the pointer; 1 when it was
// already empty.
int iCoordListFree(CoordList** list);
// dest := the sums of every point of a with every point of b of the same id (a's order, then
// b's), as many as dest holds.
int iMatchCoordLists(CoordList* dest, const CoordList* a, const CoordList* b);

// Clears the flags of the pairs whose distance after the conversion lies more than threshold
// standard deviations above the mean, counting active and discarded points: 0, or 1 when there
// is nothing to judge (one point, or all distances the same).
int iRejectConversionOutliers(int conversion, CoordList* expected, CoordList* measured, double threshold);
// Error statistics of the flagged points, raw (after 0) or through the conversion (after 1), into
// the info log and the gauge log; after 1 also writes every pair's row, the measured point taken
// back to motor coordinates, into the expected list's coordinate file. 1 when the conversion
// does not exist; nothing is written without a gauge log.
int iReportConversionErrors(int after, int conversion, CoordList* expected, CoordList* measured, FILE* log,
                            int withTitle, const char* title);

// Writes the pair's table into the expected list's coordinate file, creating a new file (shared
// with the measured list) when the list has none: <root>/log/gauge_coords/
// gauge_coords_YYYY_MM_DD_hh_mm.log, "_2", "_3" ... before ".log" when the name is taken. 0, or
// 1 when no file could be made (nothing written).
[[nodiscard]] int iCoordListOpenFile(CoordList* expected, CoordList* measured, int withHeader);
void vCoordListPrintHeader(CoordList* list);
void vCoordListPrintRow(int number, const GaugePoint& expected, const GaugePoint& measured, int flag, FILE* file);
// The text into the info log and, when a file is given, into the file.
void vPrintToConsoleAndFile(FILE* file, const char* text);

// Loads the table of the pair named name (the expected list's name) from the stored coordinate
// file <root>/log/gauge_coords/<fileName>.log into fresh lists, the measured points with value as
// their tolerance: the table's own point count, its rows from the one after its column header,
// up to the count or a short line. 1 (lists left as they were, logged) when the file cannot be
// read; 0 otherwise (empty lists when the table is not in the file).
[[nodiscard]] int iReadGaugeCoordFile(CoordList** expected, CoordList** measured, const char* fileName, const char* name,
                        const char* shortName, double value);
// Opens the gauge log for appending (<root>/log/rk200_qv_gauge.log, else <root>_gauge.log) into
// *log, left open for the reports, and writes the scan's record and, with withFit, the fitted
// conversion. 1 when no log could be opened or the conversion does not exist.
[[nodiscard]] int iWriteGaugeLog(FILE** log, const GaugeScanSetup* setup, const CoordList* stepList, double umPerPixelX,
                   double umPerPixelY, int withFit, double residual, int conversion);

// The folder of the coordinate files.
std::string CAM_sGaugeCoordFolder();
