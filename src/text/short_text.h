#pragma once
// A text that keeps up to `kInline` bytes in the object itself, where std::string keeps 15: the
// message times an upload holds by the million ("2024-07-04T16:30:00+00:00", 25 bytes) then take no
// heap block each. A longer text is held on the heap. The same 32 bytes as a std::string; safe to
// use from one thread at a time, like std::string.

#include <cstddef>
#include <string>
#include <string_view>

namespace qm::text {

class ShortText {
 public:
  static constexpr std::size_t kInline = 30;

  ShortText() noexcept = default;
  // Implicit, so that a record's field takes a text as a std::string field would.
  ShortText(std::string_view text) { assign(text); }
  ShortText(const char* text) : ShortText(std::string_view(text)) {}
  ShortText(const std::string& text) : ShortText(std::string_view(text)) {}
  ShortText(const ShortText& other) { assign(other.view()); }
  ShortText(ShortText&& other) noexcept;
  ShortText& operator=(ShortText other) noexcept {
    swap(other);
    return *this;
  }
  ~ShortText() { release(); }

  std::string_view view() const noexcept;
  operator std::string_view() const noexcept { return view(); }
  std::size_t size() const noexcept { return view().size(); }
  bool empty() const noexcept { return size() == 0; }
  bool on_heap() const noexcept { return tag_ == kHeap; }
  void swap(ShortText& other) noexcept;

  friend bool operator==(const ShortText& a, std::string_view b) noexcept { return a.view() == b; }

 private:
  static constexpr unsigned char kHeap = 0xFF;
  struct Heap {
    char* data;
    std::size_t size;
  };
  static_assert(sizeof(Heap) <= kInline && kInline < kHeap);

  Heap heap() const noexcept;
  void assign(std::string_view text);
  void release() noexcept;

  // The bytes themselves, or a `Heap` while `tag_` is `kHeap`; otherwise `tag_` is the size.
  alignas(Heap) char store_[kInline + 1] = {};
  unsigned char tag_ = 0;
};

}  // namespace qm::text
