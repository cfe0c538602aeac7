// A LocalAPI that answers from a script at once and records every request,
// for tests of the models above the client.
#pragma once

#include <deque>
#include <vector>

#include "kova_host_kit/local_api.hpp"

namespace kova_host_kit::testing {

class FakeLocalAPI final : public LocalAPI {
 public:
  using Answer = std::expected<kova::local::v1::LocalResponse, LocalAPIError>;
  // Used in order; an empty mutation result once the script is used up.
  std::deque<Answer> answers;
  std::vector<kova::local::v1::LocalRequest> requests;
  kova::local::v1::LocalHelloResult hello_result;
  std::shared_ptr<EventStream> stream = std::make_shared<EventStream>();
  std::optional<LocalAPIError> reason;

  kova::local::v1::LocalHelloResult hello() const override { return hello_result; }
  QCoro::Task<Answer> call(kova::local::v1::LocalRequest request) override {
    requests.push_back(request);
    if (answers.empty()) {
      kova::local::v1::LocalResponse r;
      r.mutable_mutation();
      co_return r;
    }
    Answer a = std::move(answers.front());
    answers.pop_front();
    co_return a;
  }
  std::shared_ptr<EventStream> events() const override { return stream; }
  std::optional<LocalAPIError> close_reason() const override { return reason; }
  void close() override {
    if (!reason) reason = LocalAPIError::closed();
    stream->finish();
  }
};

}  // namespace kova_host_kit::testing
