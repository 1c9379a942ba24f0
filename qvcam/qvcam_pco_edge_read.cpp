// PCO edge driver: fetching a frame from the grabber, correcting it with the pixel offset
// map and the hot-pixel list, and cutting, binning and mirroring the image out of it.
// Every pass runs once over the frame, in buffers made by Open.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "common/cfg.h"
#include "qvcam/qvcam.h"
#include "qvcam/qvcam_pco_edge.h"
#include "qvcam/qvcam_pco_edge_internal.h"

using namespace pcoedge;

namespace pcoedge {

// Waits for image number giImageNumber, then reorders the grabber's buffer into frame. The timeout
// handed to the grabber is the exposure plus 2. Returns 0 when frame holds an mx x my image packed
// row after row, and 1 on any failure. When the grabber gives no buffer, frame gets a test pattern
// and the result is still 1.
int iReadSingleImageFromME4(QVCamInfo* r, int camera, uint16_t* frame) {
  State& s = S();
  CPco_me4& grabber = Grabber(camera);
  int number = s.giImageNumber;
  // number goes in as the wanted image and comes back as the last completed one; the verbose print
  // below compares the two.
  uint32_t err = grabber.Wait_For_Image(&number, static_cast<int>(r->exposure) + 2);
  if (err) {
    vReportPCOError("iReadSingleImageFromME4:", "grabber->Wait_For_Image", err);
    return 1;
  }
  void* address = nullptr;
  // A failed address query is only reported here: it leaves address null, and the null case below
  // handles it.
  vReportPCOError("iReadSingleImageFromME4", "grabber->Get_Framebuffer_adr",
                  grabber.Get_Framebuffer_adr(s.giImageNumber, &address));
  if (QVCamGetVerbose() > 2 && number - s.giImageNumber > 14)
    fprintf(stderr, "iReadSingleImageFromME4: image num %d/last completed %d/address %p\n", s.giImageNumber, number,
            address);
  // In single-shot mode the grabber is stopped after every image. While a sequence runs it keeps
  // acquiring, and Read advances giImageNumber instead.
  if (!s.giSequenceActive) {
    err = grabber.Stop_Aquire();
    if (err) {
      vReportPCOError("iReadSingleImageFromME4", "grabber->Stop_Aquire", err);
      return 1;
    }
  }
  const int mx = r->mx, my = r->my;
  const size_t pixels = static_cast<size_t>(std::max(mx, 0)) * static_cast<size_t>(std::max(my, 0));
  if (!address) {
    fprintf(stderr, "iReadSingleImageFromME4: null image buffer pointer. Filling image with gradient pattern...\n");
    // Each row counts 0,1,2,… and wraps at my: with my = 4 a pixel holds 0,1,2,3,0,…. my is
    // positive here because pixels is non-zero.
    for (size_t i = 0; i < pixels; ++i) frame[i] = static_cast<uint16_t>(i % static_cast<size_t>(my));
    return 1;
  }
  // The grabber's lines are a multiple of 8 pixels long; the readout need not be.
  const int width = std::max(grabber.Width(), mx);
  // Reorder_Frame writes width x my pixels, so the capacity check uses the wider of the two line
  // lengths, not mx.
  if (static_cast<size_t>(width) * static_cast<size_t>(std::max(my, 0)) > s.frameCapacity) {
    fprintf(stderr, "iReadSingleImageFromME4: a frame of %d x %d pixels exceeds the frame buffer.\n", width, my);
    return 1;
  }
  grabber.Reorder_Frame(frame, address, width, my, s.gbEdge42[camera - 1]);
  // Packs the rows from the grabber's line length down to mx. Row 0 is already in place. Row r
  // moves from r*width to r*mx, which is never later in memory, so copying in row order never
  // overwrites a row still to be moved. memmove is needed because a row's source and destination
  // can overlap: with mx = 2556 and width = 2560, row 1 moves from 2560 to 2556.
  if (width != mx) {
    for (int row = 1; row < my; ++row)
      memmove(frame + static_cast<size_t>(row) * static_cast<size_t>(mx),
              frame + static_cast<size_t>(row) * static_cast<size_t>(width), static_cast<size_t>(mx) * 2);
  }
  return 0;
}

// Subtracts the window of the offset map that is centred on the readout region, from the frame in
// place. Example: a region 4 columns narrower than the map has x0 = 2, and an odd difference
// rounds the window's start down.
void vSubtractOffsets(uint16_t* frame, int mx, int my, const int16_t* map) {
  // The readout region takes the centre of the map; a larger one has no map to take.
  if (mx < 1 || my < 1 || mx > kMapCols || my > kMapRows) return;
  const int x0 = (kMapCols - mx) / 2, y0 = (kMapRows - my) / 2;
  for (int row = 0; row < my; ++row) {
    uint16_t* p = frame + static_cast<size_t>(row) * static_cast<size_t>(mx);
    const int16_t* m = map + static_cast<size_t>(y0 + row) * kMapCols + x0;
    // The subtraction is done in 16-bit unsigned arithmetic, so it wraps modulo 65536; a negative
    // map entry such as -3 adds 3.
    for (int col = 0; col < mx; ++col) p[col] = static_cast<uint16_t>(p[col] - static_cast<uint16_t>(m[col]));
  }
}

// Replaces each listed index of the row-major frame with the mean of the pixels just before and
// after it in the flat array. The list is applied in order, so a listed pixel next to an earlier
// one averages with that pixel's corrected value.
void vFixHotPixels(uint16_t* frame, size_t pixels, const std::vector<int>& hot) {
  for (int k : hot) {
    // Both neighbours must be inside the frame being read.
    if (k < 1 || static_cast<size_t>(k) + 1 >= pixels) continue;
    // The sum is taken as unsigned so that 65535 + 65535 cannot wrap before the halving. The
    // division truncates: 100 and 103 give 101.
    frame[k] = static_cast<uint16_t>((static_cast<unsigned>(frame[k - 1]) + frame[k + 1]) / 2);
  }
}

// Cuts the half-open box [roiX1,roiX2) x [roiY1,roiY2) out of the mx-wide frame and writes it
// packed into image. Each bx x by block is replaced by its mean. Transform 2 mirrors every row
// left to right, and any transform other than 0 or 2 is treated as 0.
void vBinFlipAndCrop(uint16_t* image, const uint16_t* frame, const QVCamInfo* r, int transform) {
  const int x0 = r->roiX1, x1 = r->roiX2, y0 = r->roiY1, y1 = r->roiY2;
  const int bx = r->bx, by = r->by;
  const size_t mx = static_cast<size_t>(std::max(r->mx, 0));
  if (transform != 0 && transform != 2) {
    fprintf(stderr, "vBinFlipAndCrop: %d is an unsupported readout transform.\n", transform);
    transform = 0;
  }
  // Averages the bx x by block whose top-left pixel is (xFirst, y). The 32-bit sum holds up to
  // 65537 pixels at 65535 each. The division truncates.
  auto mean = [&](int y, int xFirst) {
    uint32_t sum = 0;
    for (int yy = y; yy < y + by; ++yy) {
      const uint16_t* p = frame + static_cast<size_t>(yy) * mx + xFirst;
      for (int xx = 0; xx < bx; ++xx) sum += p[xx];
    }
    return static_cast<uint16_t>(sum / static_cast<uint32_t>(bx * by));
  };
  uint16_t* out = image;
  if (transform == 0) {
    // Unbinned: a box covering the whole readout is one copy; any other box is copied row by row,
    // x1 - x0 pixels at a time.
    if (bx < 2 && by < 2) {
      if (y0 <= 0 && y1 >= r->my && x0 <= 0 && x1 >= r->mx) {
        memcpy(image, frame, mx * static_cast<size_t>(std::max(r->my, 0)) * 2);
        return;
      }
      const size_t w = static_cast<size_t>(std::max(x1 - x0, 0));
      for (int y = y0; y < y1; ++y, out += w) memcpy(out, frame + static_cast<size_t>(y) * mx + x0, w * 2);
      return;
    }
    // Each output pixel is one block, and blocks start every bx columns from x0. Example: a box
    // with columns 0-8 and bx = 2 gives 4 pixels per row.
    for (int y = y0; y < y1; y += by)
      for (int x = x0; x < x1; x += bx) *out++ = mean(y, x);
    return;
  }
  if (bx < 2 && by < 2) {
    for (int y = y0; y < y1; ++y) {
      const uint16_t* row = frame + static_cast<size_t>(y) * mx;
      // Copies one row's box columns from the last one back to the first.
      for (int x = x1 - 1; x >= x0; --x) *out++ = row[x];
    }
    return;
  }
  // Each block ends at x and starts at x - bx + 1, and the loop stops once a whole block no longer
  // fits after x0. Example: x0 = 0, x1 = 8, bx = 3 gives blocks starting at 5 and at 2, and
  // columns 0 and 1 are left out.
  for (int y = y0; y < y1; y += by)
    for (int x = x1 - 1; x - bx + 1 >= x0; x -= bx) *out++ = mean(y, x - bx + 1);
}

// Takes minimum, maximum and mean in one pass; each output pointer may be null. saturated is
// cleared first, so it reads 0 even when count < 1 or image is null, while the other outputs are
// then left as they were. saturated becomes 1 only when some pixel is 65535.
void vImageStats(const uint16_t* image, int count, float* smallest, float* largest, float* mean, int* saturated) {
  if (saturated) *saturated = 0;
  if (count < 1 || !image) return;
  uint16_t lo = image[0], hi = image[0];
  // 64 bits: count pixels of up to 65535 each cannot overflow the sum.
  uint64_t sum = 0;
  for (int i = 0; i < count; ++i) {
    const uint16_t v = image[i];
    lo = std::min(lo, v);
    hi = std::max(hi, v);
    sum += v;
  }
  if (smallest) *smallest = lo;
  if (largest) *largest = hi;
  if (mean) *mean = static_cast<float>(static_cast<double>(sum) / count);
  if (saturated && hi == 65535) *saturated = 1;
}

}  // namespace pcoedge

// Runs the read in order: fetch the frame, subtract the offset map if enabled, fix the hot pixels,
// then cut, bin and mirror into image. After that it takes the statistics if asked, optionally
// writes image to a file, and in sequence mode moves to the next image number. Returns 1 when
// there is no record, frame buffer or image, or when the fetch fails.
int PCOEdgeDriver::Read(int camera, void** buffer, uint16_t* image, float* largest, float* smallest, float* mean,
                        float* extra, float* dark, float* flat, float bias, float offset, int badCount,
                        const int* badList, int correct, int stats, int transform, int* saturated, void* last) {
  State& s = S();
  QVCamInfo* r = record(camera);
  if (!r || !s.gpFrameBuffer || !image) return 1;
  // An unbinned image of the whole readout region in lines the length of the grabber's is
  // the frame itself: it is reordered straight into the image, without a copy to cut it.
  const bool whole = transform == 0 && r->bx < 2 && r->by < 2 && r->roiX1 <= 0 && r->roiY1 <= 0 && r->roiX2 >= r->mx && r->roiY2 >= r->my &&
                     Grabber(camera).Width() == r->mx;
  // When whole holds, frame is image itself: the corrections then act on the caller's image
  // directly, and vBinFlipAndCrop is skipped.
  uint16_t* frame = whole ? image : s.gpFrameBuffer.get();
  if (iReadSingleImageFromME4(r, camera, frame)) return 1;
  const size_t pixels = static_cast<size_t>(r->mx) * static_cast<size_t>(r->my);
  if (s.giOffsetsEnabled && s.gpPixelOffsets) vSubtractOffsets(frame, r->mx, r->my, s.gpPixelOffsets.get());
  vFixHotPixels(frame, pixels, s.gpiHotPixels[camera - 1]);
  if (!whole) vBinFlipAndCrop(image, frame, r, transform);
  // nx x ny is the size of the delivered image; both the statistics and the file cover that many
  // pixels.
  const int count = r->nx * r->ny;
  // Cleared even when no statistics are taken, so a caller never reads the previous image's flag.
  if (saturated) *saturated = 0;
  if (stats) vImageStats(image, count, smallest, largest, mean, saturated);
  if (s.giSaveLastImage) {
    // Each read overwrites the same file with the bare pixels, with no header.
    const std::string path = std::string(CFG_sGetRootFolder()) + "/data/qvcam_pco_edge.img";
    if (FILE* fp = fopen(path.c_str(), "wb")) {
      static_assert(std::endian::native == std::endian::little, "the image file holds little-endian pixels");
      vSay("Saving last image to %s...\n", path.c_str());
      if (fwrite(image, 2, static_cast<size_t>(count), fp) < static_cast<size_t>(count))
        vSay("Error writting file %d. \n", ferror(fp));
      fclose(fp);
    }
  }
  // Outside a sequence the image number stays put, so every single-shot read waits for the same
  // number.
  if (s.giSequenceActive) ++s.giImageNumber;
  return 0;
}
