// A responder for tests: it announces nothing and keeps what it was asked to do.
//
// The test keeps the shared `Journal`; the code under test owns the responder (through
// `factory`), so the journal outlives it. Any thread may use both.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "platform/dnssd/responder.h"

namespace dnssd {

class RecordingResponder final : public Responder {
 public:
  class Journal {
   public:
    // What was asked, in order.
    std::vector<Ipv4Address> starts() const;
    std::vector<ServiceRegistration> registrations() const;
    int shutdowns() const;
    // Whether a responder of this journal is still alive.
    bool alive() const;

    // The next start fails with `text`.
    void refuse_start(std::string text);
    // The registration with this index (0 for the first, counted over all responders of
    // the journal) fails with `text`; it is not recorded.
    void refuse_registration(size_t index, std::string text);

   private:
    friend class RecordingResponder;
    mutable base::Mutex mutex_;
    std::vector<Ipv4Address> starts_ GUARDED_BY(mutex_);
    std::vector<ServiceRegistration> registrations_ GUARDED_BY(mutex_);
    size_t registration_calls_ GUARDED_BY(mutex_) = 0;
    int shutdowns_ GUARDED_BY(mutex_) = 0;
    int alive_ GUARDED_BY(mutex_) = 0;
    std::optional<std::string> start_refusal_ GUARDED_BY(mutex_);
    std::optional<std::pair<size_t, std::string>> registration_refusal_ GUARDED_BY(mutex_);
  };

  explicit RecordingResponder(std::shared_ptr<Journal> journal);
  RecordingResponder(const RecordingResponder&) = delete;
  RecordingResponder& operator=(const RecordingResponder&) = delete;
  ~RecordingResponder() override;

  // Starts recording responders that write to `journal`, or fails as the journal says.
  static ResponderFactory factory(std::shared_ptr<Journal> journal);

  base::Result<void> register_service(const ServiceRegistration& service) override;
  void shutdown() override;

 private:
  std::shared_ptr<Journal> journal_;
  bool shut_down_ GUARDED_BY(journal_->mutex_) = false;
};

}  // namespace dnssd
