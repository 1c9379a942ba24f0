#pragma once
// The microEnable IV Camera Link frame grabber that receives the PCO edge camera's images.
// One object per camera; methods return PCO error codes (pco_err.h), 0 for success.
#include <cstdint>

struct PcoFgLib;

// Applet the grabber runs for the camera.
constexpr const char* PCO_ME4_APPLET = "FullAreaGray8";
// Board indexes searched for an accepted grabber (0..3).
constexpr int PCO_ME4_BOARDS = 4;

// Index (0..3) of the n-th accepted board (n from 0), or -1.
int iFindMEBoard(int n);

class CPco_me4 {
 public:
  CPco_me4();
  ~CPco_me4();
  CPco_me4(const CPco_me4&) = delete;
  CPco_me4& operator=(const CPco_me4&) = delete;

  [[nodiscard]] uint32_t Open_Grabber_edge42(int board);
  [[nodiscard]] uint32_t Open_Grabber_edge55(int board);
  [[nodiscard]] uint32_t Close_Grabber();
  // Width is raised to a multiple of 8; the line length in bytes follows the data format.
  [[nodiscard]] uint32_t Set_Grabber_Size(int width, int height);
  [[nodiscard]] uint32_t Set_DataFormat(int format);
  [[nodiscard]] uint32_t Allocate_Framebuffer(int n);
  [[nodiscard]] uint32_t Free_Framebuffer();
  [[nodiscard]] uint32_t Get_Framebuffer_adr(int n, void** address);
  // count <= 0 acquires without end.
  [[nodiscard]] uint32_t Start_Aquire(int count);
  [[nodiscard]] uint32_t Stop_Aquire();
  // Waits up to timeout seconds for image *number; *number becomes the last image completed.
  [[nodiscard]] uint32_t Wait_For_Image(int* number, int timeout);
  void Reorder_Frame(uint16_t* destination, const void* source, int width, int lines, int flag);
  static void SetLogLevel(int level);

  int Width() const { return m_width; }
  int Height() const { return m_height; }
  int DataFormat() const { return m_dataFormat; }

 private:
  [[nodiscard]] uint32_t Open(int board, bool edge55);
  void PrintFgError() const;
  [[nodiscard]] bool SetParameter(int32_t parameter, int32_t value);

  int64_t m_openTag = 0;
  void* m_grabber = nullptr;
  int m_width = 0;
  int m_height = 0;
  int m_port = 0;
  int m_board = -1;
  int m_dataFormat = 0;
  void* m_memory = nullptr;
  int m_buffers = 0;
  int m_acquiring = 0;
  const PcoFgLib* m_lib = nullptr;
};
