// A forward iterator over a flat container read by position: the owner's at(i) gives the
// i-th element, by value. The wire layer's compact lists hand out views this way.
#pragma once

#include <cstddef>
#include <iterator>

namespace vemo_sync_core {

template <class Owner, class Value>
class PositionIterator {
 public:
  using value_type = Value;
  using difference_type = std::ptrdiff_t;
  using reference = Value;
  using pointer = void;
  using iterator_category = std::forward_iterator_tag;

  PositionIterator() = default;
  PositionIterator(const Owner* owner, std::size_t i) : owner_(owner), i_(i) {}

  Value operator*() const { return owner_->at(i_); }
  PositionIterator& operator++() {
    ++i_;
    return *this;
  }
  PositionIterator operator++(int) {
    PositionIterator old = *this;
    ++i_;
    return old;
  }
  bool operator==(const PositionIterator& other) const { return i_ == other.i_; }

 private:
  const Owner* owner_ = nullptr;
  std::size_t i_ = 0;
};

}  // namespace vemo_sync_core
