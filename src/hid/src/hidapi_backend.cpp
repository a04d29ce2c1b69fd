/*
 * Implements the HID backend and device interfaces on hidapi, turning its wide strings into UTF-8
 * and its failure returns into HidError. MakeHidapiBackend initialises the library before it hands
 * out a backend. Enumerate then supplies device paths, and Open turns one into an object that owns
 * the hidapi handle.
 */
#include "veltrix/hid/hidapi_backend.hpp"

#include <hidapi/hidapi.h>

#include <cstring>
#include <cwchar>
#include <mutex>

namespace veltrix::hid {
namespace {

// hidapi hands out wchar_t strings (UTF-32 on Linux).
std::string Narrow(const wchar_t* text) {
  std::string out;
  if (text == nullptr) return out;
  for (; *text != 0; ++text) {
    auto cp = static_cast<std::uint32_t>(*text);
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};  // undecodable counts as empty
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      // Three bytes carry 4, 6 and 6 bits of the code point: U+20AC becomes E2 82 AC.
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

// A null device asks hidapi for its global error, which is what remains when opening or
// initialising failed and there is no handle. The fallback covers a missing, empty or undecodable
// text.
std::string ErrorText(hid_device* dev, const char* fallback) {
  std::string text = Narrow(hid_error(dev));
  return text.empty() ? std::string(fallback) : text;
}

class HidapiDevice final : public HidDevice {
 public:
  // Takes over an open, non-null handle, which the destructor closes.
  explicit HidapiDevice(hid_device* dev) : dev_(dev) {}
  ~HidapiDevice() override { hid_close(dev_); }

  std::size_t Read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) override {
    const int n = hid_read_timeout(dev_, buffer.data(), buffer.size(), static_cast<int>(timeout.count()));
    // Zero is not an error: it means no report came within the timeout, and it is passed on as a
    // length of 0.
    if (n < 0) throw HidError(ErrorText(dev_, "hid_read_timeout failed"));
    return static_cast<std::size_t>(n);
  }

  void Write(ByteSpan report) override {
    if (hid_write(dev_, report.data(), report.size()) < 0) throw HidError(ErrorText(dev_, "hid_write failed"));
  }

 private:
  hid_device* dev_;
};

class HidapiBackend final : public HidBackend {
 public:
  std::vector<HidInterfaceInfo> Enumerate() override {
    // Zero for both vendor and product is hidapi's wildcard for every device.
    hid_device_info* list = hid_enumerate(0, 0);
    std::vector<HidInterfaceInfo> out;
    for (hid_device_info* it = list; it != nullptr; it = it->next) {
      HidInterfaceInfo info;
      info.vendorId = it->vendor_id;
      info.productId = it->product_id;
      info.serialNumber = Narrow(it->serial_number);
      info.productName = Narrow(it->product_string);
      info.usagePage = it->usage_page;
      info.usage = it->usage;
      if (it->path != nullptr) info.path.assign(it->path, it->path + std::strlen(it->path));
      out.push_back(std::move(info));
    }
    // Strings and paths have been copied into `out` by now, as this call frees the memory they
    // came from.
    hid_free_enumeration(list);
    // hidapi reports "no devices" and failure alike as an empty list; only
    // a set error text tells them apart.
    if (out.empty()) {
      std::string err = Narrow(hid_error(nullptr));
      if (!err.empty() && err != "Success" && err.find("No HID devices") == std::string::npos) throw HidError(err);
    }
    return out;
  }

  std::unique_ptr<HidDevice> Open(const Bytes& path) override {
    // The stored path has no terminating NUL, and hid_open_path needs one, so it goes through a
    // std::string.
    std::string p(path.begin(), path.end());
    hid_device* dev = hid_open_path(p.c_str());
    if (dev == nullptr) throw HidError(ErrorText(nullptr, "hid_open_path failed"));
    return std::make_unique<HidapiDevice>(dev);
  }
};

}  // namespace

std::shared_ptr<HidBackend> MakeHidapiBackend() {
  static std::mutex init_lock;
  static bool initialised = false;
  std::lock_guard lock(init_lock);
  if (!initialised) {
    // A failure leaves the flag false, so the next call tries again.
    if (hid_init() != 0) throw HidError(ErrorText(nullptr, "hid_init failed"));
    initialised = true;
  }
  return std::make_shared<HidapiBackend>();
}

}  // namespace veltrix::hid
