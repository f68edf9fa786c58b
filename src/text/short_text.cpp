/*
 * Holds a text in the object's own bytes or in a heap block, with the tag telling which, and moves
 * or swaps either form as raw bytes.
 */
#include "text/short_text.h"

#include <algorithm>
#include <cstring>

namespace qm::text {

ShortText::ShortText(ShortText&& other) noexcept : tag_(other.tag_) {
  std::memcpy(store_, other.store_, sizeof store_);
  // Both objects now name the same heap block; clearing the tag leaves this one as sole owner.
  other.tag_ = 0;
}

std::string_view ShortText::view() const noexcept {
  if (tag_ != kHeap) return {store_, tag_};
  const Heap h = heap();
  return {h.data, h.size};
}

void ShortText::swap(ShortText& other) noexcept {
  std::swap_ranges(store_, store_ + sizeof store_, other.store_);
  std::swap(tag_, other.tag_);
}

ShortText::Heap ShortText::heap() const noexcept {
  Heap h;
  std::memcpy(&h, store_, sizeof h);
  return h;
}

// Does not free an earlier block, so it suits only a fresh object. 30 bytes stay inline, 31 go to
// the heap.
void ShortText::assign(std::string_view text) {
  if (text.size() <= kInline) {
    if (!text.empty()) std::memcpy(store_, text.data(), text.size());
    tag_ = static_cast<unsigned char>(text.size());
    return;
  }
  const Heap h{new char[text.size()], text.size()};
  std::memcpy(h.data, text.data(), text.size());
  std::memcpy(store_, &h, sizeof h);
  tag_ = kHeap;
}

void ShortText::release() noexcept {
  if (tag_ == kHeap) delete[] heap().data;
  tag_ = 0;
}

}  // namespace qm::text
