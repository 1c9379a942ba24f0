#pragma once
// Shared by the two halves of the USB transport: the exchanges (usbctl.cpp) and the Linux
// device access (usbctl_linux.cpp).

// Sends one failure text through the reporter: function (may be NULL) and the formatted rest.
void USBCTL_vReportError(const char* function, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The system error of the latest failed transfer (errno, or a libusb code).
int USBCTL_iLastError();
void USBCTL_vSetLastError(int error);
