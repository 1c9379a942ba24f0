/*
 * Serves the keypad library's calls from one of two transports: the simulator's sequenced-packet
 * sockets when the simulation folder is set, otherwise hidapi devices. Enumerate rebuilds s_found,
 * and each entry's index there becomes its handle. SetupInterface opens a found path and files it
 * in s_open under that handle. Every read call first pumps the transport, moving waiting input
 * reports into the device's unread queue and latest report, and marks the device gone for good
 * when the transport reports it lost. A gone device keeps answering with its LOST codes until the
 * next Enumerate drops it or a close erases it.
 */
#include "stage/xkd_hid.h"

#include <dirent.h>
#include <hidapi.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using Report = std::array<uint8_t, 20>;

// Reports the device sent that nobody has read are kept up to this many (the oldest go).
constexpr size_t kUnreadReports = 256;
// Output report lengths of the products through hidapi (the report id byte included); the
// library sent what the device takes. To be confirmed on hardware.
constexpr int kProSeOutputLength = 9;
// The XK-12 length also serves any product other than the Pro SE, since send chooses between the
// two only by comparing with kProSe.
constexpr int kXk12OutputLength = 36;
constexpr int kProSe = 0x0251;

// Enumerate and SetupInterface each read this afresh, so a found path is opened by the transport
// that listed it only while the setting stays the same between the two calls.
const char* simulationFolder() {
  const char* dir = getenv("RK200_USB_SIM_DIR");
  return (dir && *dir) ? dir : nullptr;
}

// Each transport owns one open device and its destructor releases it, so erasing an Open from
// s_open closes the device.
class Transport {
 public:
  virtual ~Transport() = default;
  // 1 with a report, 0 when none is waiting, -1 when the device has gone.
  virtual int receive(Report& report) = 0;
  // 0, -1 when the device has gone, -2 when the write failed.
  virtual int send(const uint8_t* report, int product) = 0;
};

// The simulator's keypad: one datagram per report.
class SimTransport : public Transport {
 public:
  explicit SimTransport(int fd) : fd_(fd) {}
  ~SimTransport() override { close(fd_); }
  // MSG_DONTWAIT makes an empty socket answer EAGAIN, reported as 0, so this never blocks. A
  // return of 0, as when the simulator has closed its end, counts as gone. Longer datagrams are
  // cut to 20 bytes and shorter ones padded with zeros.
  int receive(Report& report) override {
    uint8_t buf[64];
    ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    if (n <= 0) return -1;
    report.fill(0);
    memcpy(report.data(), buf, std::min(static_cast<size_t>(n), report.size()));
    return 1;
  }
  // The full 80-byte report is sent whatever the product. A short send, or a failure other than a
  // broken connection, is a plain write error (-2) and leaves the device in use.
  int send(const uint8_t* report, int) override {
    ssize_t n = ::send(fd_, report, 80, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == 80) return 0;
    return (n < 0 && (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN)) ? -1 : -2;
  }

 private:
  int fd_;
};

// A device through hidapi. Its reports carry no report id: byte 0 of ours stays 0.
class HidTransport : public Transport {
 public:
  explicit HidTransport(hid_device* device) : device_(device) {}
  ~HidTransport() override { hid_close(device_); }
  // A timeout of 0 makes hid_read_timeout wait for nothing, and its -1 becomes gone. Input lands
  // from byte 1, so at most 19 device bytes fit.
  int receive(Report& report) override {
    report.fill(0);
    int n = hid_read_timeout(device_, report.data() + 1, report.size() - 1, 0);
    return n > 0 ? 1 : n == 0 ? 0 : -1;
  }
  int send(const uint8_t* report, int product) override {
    // The Pro SE gets bytes 0 to 8 of the 80-byte report, which is enough to reach the light byte
    // at 8. Every other product gets the first 36 bytes.
    int length = product == kProSe ? kProSeOutputLength : kXk12OutputLength;
    // A pulled device shows on the next read; a write alone cannot tell it from a refusal.
    return hid_write(device_, report, static_cast<size_t>(length)) == length ? 0 : -2;
  }

 private:
  hid_device* device_;
};

struct Found {
  std::string path;
  int product;
  int usagePage;
};

// gone is sticky: pump or WriteData sets it, and only a new SetupInterface on the same handle
// clears it. latest survives ClearBuffer and is replaced by every received report, even one the
// queue later drops.
struct Open {
  std::unique_ptr<Transport> transport;
  int product = 0;
  std::deque<Report> unread;
  Report latest{};
  bool haveLatest = false;
  bool gone = false;
};

// A handle is an index into s_found. std::map keeps the pointers that device() returns valid until
// their entry is erased.
std::vector<Found> s_found;
std::map<int, Open> s_open;

Open* device(int handle) {
  auto it = s_open.find(handle);
  return it == s_open.end() ? nullptr : &it->second;
}

// Takes in every report the device has sent.
void pump(Open& d) {
  if (d.gone) return;
  Report r;
  // The loop runs until nothing is waiting, so one call takes in a whole burst. A burst of 300
  // reports keeps the newest 256. Reports queued before a loss stay readable after gone is set.
  for (;;) {
    int got = d.transport->receive(r);
    if (got == 0) return;
    if (got < 0) {
      d.gone = true;
      return;
    }
    if (d.unread.size() >= kUnreadReports) d.unread.pop_front();
    d.unread.push_back(r);
    d.latest = r;
    d.haveLatest = true;
  }
}

// "05F3-0251-0": vendor, product and index.
bool parseSimName(const char* name, int vendor, int* product, int* index) {
  unsigned v, p;
  int i, end = 0;
  // %n records how far the scan got, so trailing text is rejected. With vendor 0x05F3,
  // '05F3-0251-0' gives product 0x0251 and index 0. '.' and '..' fail the count of 3.
  if (sscanf(name, "%4x-%4x-%d%n", &v, &p, &i, &end) != 3 || name[end] != '\0' || static_cast<int>(v) != vendor)
    return false;
  *product = static_cast<int>(p);
  *index = i;
  return true;
}

// A missing hid folder yields no entries rather than an error. Sorting by product and index gives
// the same handles for the same folder contents, since readdir promises no order. Each entry gets
// the data usage page, so the keypad code accepts every simulated one.
void enumerateSimulated(const char* folder, int vendor) {
  std::string dir = std::string(folder) + "/hid";
  struct Named {
    int product, index;
    std::string path;
  };
  std::vector<Named> named;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      int product, index;
      if (parseSimName(e->d_name, vendor, &product, &index)) named.push_back({product, index, dir + "/" + e->d_name});
    }
    closedir(d);
  }
  std::sort(named.begin(), named.end(), [](const Named& a, const Named& b) {
    return a.product != b.product ? a.product < b.product : a.index < b.index;
  });
  for (const Named& n : named) s_found.push_back({n.path, n.product, XKD_HID_DATA_USAGE_PAGE});
}

int enumerateHid(int vendor) {
  // hid_init runs once per process. If it failed, every later enumerate fails too, without a
  // retry.
  static const bool ready = hid_init() == 0;
  if (!ready) return 1;
  // Product 0 lists every product of the vendor, each interface separately with its own usage
  // page. Entries without a path are skipped.
  hid_device_info* list = hid_enumerate(static_cast<unsigned short>(vendor), 0);
  for (hid_device_info* i = list; i; i = i->next)
    if (i->path) s_found.push_back({i->path, i->product_id, i->usage_page});
  hid_free_enumeration(list);
  return 0;
}

std::unique_ptr<Transport> openSimulated(const std::string& path) {
  sockaddr_un a{};
  if (path.size() >= sizeof a.sun_path) return nullptr;
  a.sun_family = AF_UNIX;
  memcpy(a.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return nullptr;
  }
  return std::make_unique<SimTransport>(fd);
}

}  // namespace

int XKD_HID_Enumerate(int vendorId, XkdHidEntry entries[XKD_HID_MAX_ENTRIES], int* count) {
  *count = 0;
  // Devices that have gone are forgotten; their handles may be given out again.
  for (auto it = s_open.begin(); it != s_open.end();) it = it->second.gone ? s_open.erase(it) : std::next(it);
  s_found.clear();
  if (const char* folder = simulationFolder()) enumerateSimulated(folder, vendorId);
  else if (enumerateHid(vendorId) != 0) return XKD_HID_ENUMERATE_ERROR;
  // Only the first 25 interfaces are reported, though all stay in s_found. An entry's position
  // here equals its s_found index, which is its handle.
  for (size_t i = 0; i < s_found.size() && *count < XKD_HID_MAX_ENTRIES; ++i) {
    entries[*count] = {static_cast<uint32_t>(s_found[i].product), 0, static_cast<uint32_t>(s_found[i].usagePage),
                       static_cast<uint32_t>(i)};
    ++*count;
  }
  return XKD_HID_OK;
}

int XKD_HID_SetupInterface(int handle) {
  if (handle < 0 || handle >= static_cast<int>(s_found.size())) return XKD_HID_BAD_HANDLE;
  const Found& f = s_found[static_cast<size_t>(handle)];
  // The transport is opened before s_open is touched, so a failed open leaves an earlier entry for
  // this handle as it was. A success replaces that entry, closing its old transport, and starts
  // with an empty queue and no latest report.
  std::unique_ptr<Transport> t;
  if (simulationFolder()) {
    t = openSimulated(f.path);
  } else if (hid_device* d = hid_open_path(f.path.c_str())) {
    t = std::make_unique<HidTransport>(d);
  }
  if (!t) return XKD_HID_OPEN_ERROR;
  Open& o = s_open[handle];
  o = Open{};
  o.transport = std::move(t);
  o.product = f.product;
  return XKD_HID_OK;
}

int XKD_HID_ClearBuffer(int handle) {
  Open* d = device(handle);
  if (!d) return XKD_HID_BAD_HANDLE;
  // Pumping first means reports already sent but not yet taken in are dropped too.
  pump(*d);
  d->unread.clear();
  return XKD_HID_OK;
}

int XKD_HID_ReadData(int handle, uint8_t report[20]) {
  Open* d = device(handle);
  if (!d) return XKD_HID_BAD_HANDLE;
  pump(*d);
  // Queued reports come out before the loss, so READ_LOST means the device is both gone and
  // drained.
  if (d->unread.empty()) return d->gone ? XKD_HID_READ_LOST : XKD_HID_NO_DATA;
  memcpy(report, d->unread.front().data(), 20);
  d->unread.pop_front();
  return XKD_HID_OK;
}

int XKD_HID_ReadLast(int handle, uint8_t report[20]) {
  Open* d = device(handle);
  if (!d) return XKD_HID_BAD_HANDLE;
  pump(*d);
  // A gone device answers LAST_LOST even while it holds a latest report.
  if (d->gone) return XKD_HID_LAST_LOST;
  if (!d->haveLatest) return XKD_HID_NO_REPORT_YET;
  memcpy(report, d->latest.data(), 20);
  return XKD_HID_OK;
}

int XKD_HID_WriteData(int handle, const uint8_t report[80]) {
  Open* d = device(handle);
  // An unknown handle answers WRITE_UNAVAILABLE rather than BAD_HANDLE.
  if (!d) return XKD_HID_WRITE_UNAVAILABLE;
  if (d->gone) return XKD_HID_WRITE_LOST;
  int rc = d->transport->send(report, d->product);
  // Only SimTransport returns -1. A failed hidapi write stays a WRITE_ERROR and leaves the device
  // open.
  if (rc == -1) {
    d->gone = true;
    return XKD_HID_WRITE_LOST;
  }
  return rc == 0 ? XKD_HID_OK : XKD_HID_WRITE_ERROR;
}

// Erasing destroys the transport, which closes the socket or hidapi device and drops the queued
// reports.
int XKD_HID_CloseInterface(int handle) { return s_open.erase(handle) ? XKD_HID_OK : XKD_HID_BAD_HANDLE; }

int XKD_HID_CleanupInterface(int handle) { return XKD_HID_CloseInterface(handle); }
