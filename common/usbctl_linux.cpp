// The Linux side of USB device access: finding and opening a device (libusb, or the
// simulator's socket) and the raw bulk transfers.
#include <fcntl.h>
#include <libusb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/cfg.h"
#include "common/usbctl.h"
#include "common/usbctl_internal.h"
#include "common/utl.h"

// socket ≥ 0 marks a simulated device, and then handle is null; otherwise handle is the open
// libusb handle. An endpoint address of 0 means no such pipe, and a USB transfer on it fails with
// LIBUSB_ERROR_NOT_FOUND. timeoutMs is replaced at open by the INI value.
struct UsbDevice {
  int socket = -1;  // simulated device: the connected SEQPACKET socket
  libusb_device_handle* handle = nullptr;
  uint8_t speed = 0;
  uint8_t endpointCount = 0;
  uint8_t bulkIn = 0;
  uint8_t bulkOut = 0;
  uint8_t interruptPipe = 0;
  int timeoutMs = USBCTL_DEFAULT_TIMEOUT_MS;
};

namespace {

// An empty RK200_USB_SIM_DIR counts as unset, so real USB is used.
const char* simulationFolder() {
  const char* dir = getenv("RK200_USB_SIM_DIR");
  return (dir && *dir) ? dir : nullptr;
}

// A key of [USB Devices], or "" when the file, the section or the key is missing.
std::string usbSetting(const std::string& key) {
  const char* ini = CFG_sGetConfigFileName();
  if (!UTL_iFileExists(ini)) return "";
  char text[CFG_TEXT_LEN];
  if (CFG_iReadField(ini, "USB Devices", key.c_str(), text, CFG_TYPE_TEXT, nullptr, nullptr, nullptr, nullptr, 0) !=
      0)
    return "";
  return text;
}

// Values that are absent, unreadable or not above 0 give 5000. Example: "250" gives 250, "0" gives
// 5000. Since sscanf stops at the first non-digit, "250ms" also gives 250.
int deviceTimeout(const UsbGuid& guid) {
  std::string value = usbSetting(USBCTL_sGuidText(guid) + " Timeout");
  int ms;
  if (!value.empty() && sscanf(value.c_str(), "%d", &ms) == 1 && ms > 0) return ms;
  return USBCTL_DEFAULT_TIMEOUT_MS;
}

// One process-wide libusb context, made on first use.
libusb_context* usbContext(int* error) {
  // The status starts at 1, a value libusb_init never returns (it gives 0 or a negative code), so
  // initialisation is attempted once. A failure is remembered and returned to every later caller
  // without trying again.
  static libusb_context* context = nullptr;
  static int status = 1;
  if (status == 1) status = libusb_init(&context);
  *error = status;
  return status == 0 ? context : nullptr;
}

struct Candidate {
  uint8_t bus;
  uint8_t address;
  std::vector<uint8_t> ports;
};

// The devices of vendor:product, in bus order (bus number, then the port path).
int findDevices(libusb_context* context, uint16_t vendor, uint16_t product, std::vector<Candidate>& out) {
  libusb_device** list = nullptr;
  ssize_t n = libusb_get_device_list(context, &list);
  if (n < 0) return static_cast<int>(n);
  for (ssize_t i = 0; i < n; ++i) {
    libusb_device_descriptor desc;
    if (libusb_get_device_descriptor(list[i], &desc) != 0) continue;
    if (desc.idVendor != vendor || desc.idProduct != product) continue;
    Candidate c{libusb_get_bus_number(list[i]), libusb_get_device_address(list[i]), {}};
    uint8_t ports[16];
    // Up to 16 port levels are recorded. When the depth is unavailable the path stays empty, which
    // sorts before any non-empty path on the same bus.
    int depth = libusb_get_port_numbers(list[i], ports, sizeof ports);
    if (depth > 0) c.ports.assign(ports, ports + depth);
    out.push_back(c);
  }
  libusb_free_device_list(list, 1);
  // Port paths compare lexicographically: on bus 1, ports {1,2} come before {2}, and both come
  // before anything on bus 2.
  std::sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) {
    return a.bus != b.bus ? a.bus < b.bus : a.ports < b.ports;
  });
  return 0;
}

int simulatedDevicePath(const UsbGuid& guid, int index, char* path) {
  // Example: with RK200_USB_SIM_DIR=/tmp/sim and index 0 this is "/tmp/sim/usb/<GUID>-0". It must
  // fit both the socket address and the 256-byte path buffer.
  std::string p = std::string(simulationFolder()) + "/" + USBCTL_sSimSocketName(USBCTL_sGuidText(guid), index);
  if (p.size() >= sizeof(sockaddr_un{}.sun_path) || p.size() >= static_cast<size_t>(USBCTL_PATH_LEN)) {
    USBCTL_vReportError("USBCTL_iGetDevicePath", "unable to fill device detail object (err = %d).\n", ENAMETOOLONG);
    return 1;
  }
  struct stat st;
  // Only the existence of the file is checked; whether anything listens on it shows up at connect.
  if (index < 0 || stat(p.c_str(), &st) != 0) {
    USBCTL_vReportError("USBCTL_iGetDevicePath", "unable to enumerate device interfaces (err = %d).\n",
                        index < 0 ? EINVAL : errno);
    return 1;
  }
  snprintf(path, USBCTL_PATH_LEN, "%s", p.c_str());
  return 0;
}

int usbDevicePath(const UsbGuid& guid, int index, char* path) {
  std::string key = USBCTL_sGuidText(guid);
  std::string id = usbSetting(key);
  unsigned vendor, product;
  char extra;
  // Exactly two hex fields with nothing after them: "1234:5678" passes. "1234:5678x" scans three
  // fields and is refused, as is any field above 0xFFFF.
  if (sscanf(id.c_str(), "%x:%x%c", &vendor, &product, &extra) != 2 || vendor > 0xFFFF || product > 0xFFFF) {
    USBCTL_vReportError("USBCTL_iGetDevicePath", "no vendor:product id for \"%s\" in [USB Devices].\n", key.c_str());
    USBCTL_vReportError("USBCTL_iGetDevicePath", "unable to get device class information (err = %d).\n", ENOENT);
    return 1;
  }
  int error;
  libusb_context* context = usbContext(&error);
  std::vector<Candidate> found;
  if (!context || (error = findDevices(context, static_cast<uint16_t>(vendor), static_cast<uint16_t>(product), found)) != 0) {
    USBCTL_vReportError("USBCTL_iGetDevicePath", "unable to get device class information (err = %d).\n", error);
    return 1;
  }
  // The index counts only matching devices, in the sorted order.
  if (index < 0 || static_cast<size_t>(index) >= found.size()) {
    USBCTL_vReportError("USBCTL_iGetDevicePath", "unable to enumerate device interfaces (err = %d).\n", ENODEV);
    return 1;
  }
  // The same form that openByAddress parses back, such as "/dev/bus/usb/001/004".
  snprintf(path, USBCTL_PATH_LEN, "/dev/bus/usb/%03u/%03u", found[index].bus, found[index].address);
  return 0;
}

UsbDevice* openSimulated(const char* path) {
  // errno at the failure check comes from socket() when it failed, otherwise from connect().
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  size_t length = strnlen(path, sizeof addr.sun_path);
  if (length < sizeof addr.sun_path) memcpy(addr.sun_path, path, length);  // the path lookup checked the length
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    if (fd >= 0) close(fd);
    USBCTL_vReportError("USBCTL_iOpenDevice",
                        "unable to create a connection to the requested device (err = %d).\n", err);
    return nullptr;
  }
  // The fixed speed and endpoint values mirror a high-speed device with one bulk pair. The socket
  // branches of readData and writeData do not consult them.
  auto* dev = new UsbDevice;
  dev->socket = fd;
  dev->speed = 3;  // high speed, as the driver would report it
  dev->endpointCount = 2;
  dev->bulkIn = 0x81;
  dev->bulkOut = 0x01;
  return dev;
}

// *error is LIBUSB_ERROR_NO_DEVICE when the path does not parse or no device has that bus and
// address; otherwise it holds the code from the context, the listing or libusb_open. The handle is
// null unless libusb_open succeeded.
libusb_device_handle* openByAddress(const char* path, int* error) {
  unsigned bus, address;
  *error = LIBUSB_ERROR_NO_DEVICE;
  if (sscanf(path, "/dev/bus/usb/%u/%u", &bus, &address) != 2) return nullptr;
  libusb_context* context = usbContext(error);
  if (!context) return nullptr;
  libusb_device** list = nullptr;
  ssize_t n = libusb_get_device_list(context, &list);
  libusb_device_handle* handle = nullptr;
  *error = n < 0 ? static_cast<int>(n) : LIBUSB_ERROR_NO_DEVICE;
  for (ssize_t i = 0; i < n; ++i) {
    if (libusb_get_bus_number(list[i]) == bus && libusb_get_device_address(list[i]) == address) {
      *error = libusb_open(list[i], &handle);
      break;
    }
  }
  if (n >= 0) libusb_free_device_list(list, 1);
  return handle;
}

void releaseUsb(libusb_device_handle* handle, bool claimed) {
  if (claimed) libusb_release_interface(handle, 0);
  libusb_close(handle);
}

// Only interface 0 and its first alternate setting are used. Auto-detach lets the claim succeed
// while a kernel driver holds the interface. A failure after the claim releases the interface
// before closing.
UsbDevice* openUsb(const char* path) {
  int error;
  libusb_device_handle* handle = openByAddress(path, &error);
  if (!handle) {
    USBCTL_vReportError("USBCTL_iOpenDevice",
                        "unable to create a connection to the requested device (err = %d).\n", error);
    return nullptr;
  }
  libusb_set_auto_detach_kernel_driver(handle, 1);
  if ((error = libusb_claim_interface(handle, 0)) != 0) {
    USBCTL_vReportError("USBCTL_iOpenDevice",
                        "unable to initialize the USB driver for the requested device (err = %d).\n", error);
    releaseUsb(handle, false);
    return nullptr;
  }
  UsbDevice dev;
  int speed = libusb_get_device_speed(libusb_get_device(handle));
  bool speedKnown = speed != LIBUSB_SPEED_UNKNOWN;
  if (!speedKnown) USBCTL_vReportError("USBCTL_iOpenDevice", "unable to query device (err = %d).\n", speed);
  libusb_config_descriptor* config = nullptr;
  error = libusb_get_active_config_descriptor(libusb_get_device(handle), &config);
  const libusb_interface_descriptor* alt = nullptr;
  if (error == 0 && config->bNumInterfaces > 0 && config->interface[0].num_altsetting > 0)
    alt = &config->interface[0].altsetting[0];
  // An unknown speed and a missing descriptor are each reported before giving up, so both messages
  // can appear for one open.
  if (!alt) {
    USBCTL_vReportError("USBCTL_iOpenDevice", "unable to enumerate device descriptors (err = %d).\n",
                        error ? error : LIBUSB_ERROR_NOT_FOUND);
  }
  if (!speedKnown || !alt) {
    if (config) libusb_free_config_descriptor(config);
    releaseUsb(handle, true);
    return nullptr;
  }
  dev.speed = static_cast<uint8_t>(speed);
  dev.endpointCount = alt->bNumEndpoints;
  bool known = true;
  // The scan stops at the first endpoint that is neither bulk nor interrupt, and the device is
  // refused. When two bulk endpoints share a direction, the later one wins.
  for (int i = 0; i < alt->bNumEndpoints && known; ++i) {
    const libusb_endpoint_descriptor& ep = alt->endpoint[i];
    switch (ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) {
      case LIBUSB_TRANSFER_TYPE_BULK:
        ((ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) ? dev.bulkIn : dev.bulkOut) = ep.bEndpointAddress;
        break;
      case LIBUSB_TRANSFER_TYPE_INTERRUPT:
        dev.interruptPipe = ep.bEndpointAddress;
        break;
      default:
        known = false;
    }
  }
  libusb_free_config_descriptor(config);
  if (!known) {
    USBCTL_vReportError("USBCTL_iOpenDevice", "received unknown endpoint information.\n");
    releaseUsb(handle, true);
    return nullptr;
  }
  // The descriptor is already freed here; the copy keeps only the endpoint addresses taken from
  // it.
  auto* out = new UsbDevice(dev);
  out->handle = handle;
  return out;
}

// Set by USBCTL_vSetReadWatch; null means reads wait their whole time-out.
USBCTL_WatchFn s_readWatch = nullptr;

// How often a watched read asks its watch.
constexpr int kWatchSliceMs = 50;

// The real clock, in seconds: a transfer's time-out is the device's, whatever clock the
// program's own waits run on.
double monotonicSeconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Waits until the socket is ready for events within the device's time-out; 0, or an errno.
// A read under a watch waits in slices and gives up when the watch says so.
int waitSocket(const UsbDevice* device, short events) {
  // Unwatched, or when writing, there is one poll for the whole time-out. A watched read polls in
  // slices of at most 50 ms and asks the watch only after a slice in which nothing arrived.
  // Example: a 120 ms time-out gives slices of 50, 50 and about 21 ms. The +1 rounds the remainder
  // up so a slice does not end just short of the deadline.
  pollfd p{device->socket, events, 0};
  const bool watched = s_readWatch && (events & POLLIN);
  const double deadline = monotonicSeconds() + device->timeoutMs / 1000.0;
  int r;
  for (;;) {
    int waitMs = device->timeoutMs;
    if (watched) {
      const double left = deadline - monotonicSeconds();
      waitMs = left <= 0 ? 0 : std::min(kWatchSliceMs, static_cast<int>(left * 1000) + 1);
    }
    do {
      r = poll(&p, 1, waitMs);
    } while (r < 0 && errno == EINTR);
    if (r != 0 || !watched) break;
    if (s_readWatch()) return ECANCELED;
    if (monotonicSeconds() >= deadline) break;
  }
  if (r < 0) return errno;
  if (r == 0) return ETIMEDOUT;
  // When the socket is ready but not for the requested event, a hang-up means the device is gone
  // (ENODEV); anything else is EIO.
  if ((p.revents & events) == 0) return (p.revents & POLLHUP) ? ENODEV : EIO;
  return 0;
}

}  // namespace

int USBCTL_iGetDevicePath(const UsbGuid* guid, int index, char* path) {
  if (!guid || !path) {
    USBCTL_vReportError("USBCTL_iGetDevicePath", "unable to get device class information (err = %d).\n", EINVAL);
    return 1;
  }
  return simulationFolder() ? simulatedDevicePath(*guid, index, path) : usbDevicePath(*guid, index, path);
}

UsbDevice* USBCTL_iOpenDevice(const UsbGuid* guid, int index) {
  char path[USBCTL_PATH_LEN];
  // The path lookup has already reported its own reason; this adds the open's message.
  if (USBCTL_iGetDevicePath(guid, index, path) != 0) {
    USBCTL_vReportError("USBCTL_iOpenDevice", "unable to get requested device path.\n");
    return nullptr;
  }
  UsbDevice* dev = simulationFolder() ? openSimulated(path) : openUsb(path);
  // The time-out is read from the INI file at every open, so a changed value takes effect at the
  // next open.
  if (dev) dev->timeoutMs = deviceTimeout(*guid);
  return dev;
}

// Null is accepted. A simulated device closes its socket; a USB device releases interface 0 and
// closes the handle.
void USBCTL_vCloseDevice(UsbDevice* device) {
  if (!device) return;
  if (device->socket >= 0) close(device->socket);
  if (device->handle) releaseUsb(device->handle, true);
  delete device;
}

void USBCTL_vSetReadWatch(USBCTL_WatchFn watch) { s_readWatch = watch; }

// errno values are positive and libusb codes negative, so both kinds can be tested in one switch.
bool USBCTL_bDeviceGone() {
  switch (USBCTL_iLastError()) {
    case ENODEV:
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
    case LIBUSB_ERROR_NO_DEVICE:
      return true;
    default:
      return false;
  }
}

// The poll does not wait. Data merely waiting on the socket is no loss; only hang-up, error or
// invalid flags count.
bool USBCTL_bConnectionLost(UsbDevice* device) {
  if (!device) return false;
  if (device->socket >= 0) {
    // A peer that went away leaves the socket hung up; late replies waiting there are no loss.
    pollfd p{device->socket, POLLRDHUP, 0};
    int r;
    do {
      r = poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    return r > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0;
  }
  if (!device->handle) return false;
  // Read from the system's record of the device where it has one; an unplugged device has none.
  int configuration = 0;
  return libusb_get_configuration(device->handle, &configuration) == LIBUSB_ERROR_NO_DEVICE;
}

// A null device reports 0.
int USBCTL_iGetTimeout(const UsbDevice* device) { return device ? device->timeoutMs : 0; }

// A time-out of 0 or less is ignored and the current one stays.
void USBCTL_vSetTimeout(UsbDevice* device, int timeoutMs) {
  if (device && timeoutMs > 0) device->timeoutMs = timeoutMs;
}

void USBCTL_vDiscardInput(UsbDevice* device) {
  if (!device) return;
  // Bounded: a device that keeps talking is not read for ever.
  constexpr int kMostTransfers = 64;
  if (device->socket >= 0) {
    // With MSG_TRUNC a zero-length recv returns the datagram's real length and still removes it.
    // The loop ends at an empty queue (−1), at a hang-up (0), or after 64 datagrams.
    for (int i = 0; i < kMostTransfers && recv(device->socket, nullptr, 0, MSG_DONTWAIT | MSG_TRUNC) > 0; ++i) {
    }
    return;
  }
  if (device->bulkIn == 0) return;
  unsigned char bytes[512];
  int count = 0;
  // Transfers of up to 512 bytes with a 1 ms time-out until one fails, normally by timing out on
  // an empty pipe, or until 64 have been read.
  for (int i = 0; i < kMostTransfers; ++i)
    if (libusb_bulk_transfer(device->handle, device->bulkIn, bytes, sizeof bytes, &count, 1) != 0) break;
}

int writeData(UsbDevice* device, const void* bytes, int length) {
  // A length of 0 or less returns 0 without touching the device, even a null one.
  if (length <= 0) return 0;
  int written = 0;
  int error = 0;
  if (!device || !bytes) {
    error = EINVAL;
  } else if (device->socket >= 0) {
    error = waitSocket(device, POLLOUT);
    if (error == 0) {
      // The datagram goes out whole or not at all: a short send counts as EIO with nothing
      // written, giving −1.
      ssize_t n = send(device->socket, bytes, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n == length) written = length;
      else error = n < 0 ? errno : EIO;
    }
  } else if (device->bulkOut == 0) {
    error = LIBUSB_ERROR_NOT_FOUND;
  } else {
    error = libusb_bulk_transfer(device->handle, device->bulkOut,
                                 static_cast<unsigned char*>(const_cast<void*>(bytes)), length, &written,
                                 static_cast<unsigned>(device->timeoutMs));
  }
  if (error == 0 && written == length) return written;
  USBCTL_vSetLastError(error);
  USBCTL_vReportError("writeData", "USB write error = %d.\n", error);
  // Partial USB writes are encoded as −1 − written: 10 of 16 bytes gives −11. Any value below
  // length therefore means failure.
  return -1 - written;
}

int readData(UsbDevice* device, void* buffer, int size) {
  int count = 0;
  int error = 0;
  if (!device || !buffer || size < 0) {
    error = EINVAL;
  } else if (device->socket >= 0) {
    error = waitSocket(device, POLLIN);
    if (error == 0) {
      // The datagram's whole length first, so that a failed read leaves the buffer alone.
      ssize_t n = recv(device->socket, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
      if (n < 0) {
        error = errno;
      } else if (n == 0) {
        error = ENODEV;  // the simulator never sends an empty transfer: the device is gone
      } else if (n > size) {
        recv(device->socket, nullptr, 0, MSG_DONTWAIT);  // lost, as on the bus
        error = EOVERFLOW;
      } else {
        ssize_t got = recv(device->socket, buffer, static_cast<size_t>(size), MSG_DONTWAIT);
        if (got < 0) error = errno;
        else count = static_cast<int>(got);
      }
    }
  } else if (device->bulkIn == 0) {
    error = LIBUSB_ERROR_NOT_FOUND;
  } else {
    // The read goes into a temporary so that a failure leaves the caller's buffer unchanged.
    std::vector<unsigned char> bytes(static_cast<size_t>(size));
    if (!s_readWatch) {
      error = libusb_bulk_transfer(device->handle, device->bulkIn, bytes.data(), size, &count,
                                   static_cast<unsigned>(device->timeoutMs));
    } else {
      // In slices, each a transfer of its own: one that ends by its time-out without a byte
      // has taken nothing from the device.
      const double deadline = monotonicSeconds() + device->timeoutMs / 1000.0;
      for (;;) {
        // Each slice is a complete transfer of up to size bytes with a 50 ms time-out. One that
        // times out after receiving bytes is accepted as a success below.
        error = libusb_bulk_transfer(device->handle, device->bulkIn, bytes.data(), size, &count, kWatchSliceMs);
        if (error != LIBUSB_ERROR_TIMEOUT || count > 0) break;
        if (s_readWatch()) {
          error = ECANCELED;
          break;
        }
        if (monotonicSeconds() >= deadline) break;
      }
      if (error == LIBUSB_ERROR_TIMEOUT && count > 0) error = 0;
    }
    if (error == 0) memcpy(buffer, bytes.data(), static_cast<size_t>(count));
  }
  // Every failure records its code for USBCTL_iLastError and USBCTL_bDeviceGone and is reported
  // once here.
  if (error != 0) {
    USBCTL_vSetLastError(error);
    USBCTL_vReportError("readData", "USB read error = %d).\n", error);
    return -1;
  }
  // The NUL lands at buffer[count], so the caller's buffer needs size + 1 bytes.
  static_cast<char*>(buffer)[count] = '\0';
  return count;
}
