// A stop token that fires when either of two others does: the caller's own
// stop joined with that of an owner (a runtime being shut down).
//
// Holds two stop callbacks, so it stays where it was made (neither copied
// nor moved) and must outlive every use of its token.
#pragma once

#include <stop_token>
#include <utility>

namespace zorvik {

class LinkedStop {
 public:
  LinkedStop(std::stop_token first, std::stop_token second)
      : first_(std::move(first), Forward{&source_}), second_(std::move(second), Forward{&source_}) {}
  LinkedStop(const LinkedStop&) = delete;
  LinkedStop& operator=(const LinkedStop&) = delete;

  std::stop_token token() const { return source_.get_token(); }

 private:
  struct Forward {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };
  std::stop_source source_;
  std::stop_callback<Forward> first_;
  std::stop_callback<Forward> second_;
};

}  // namespace zorvik
