/*
 * Implements the recording responder. Each Journal accessor copies its field under the journal's
 * mutex. The factory's closure records every start address and can return a one-shot refusal in
 * place of a responder. Each responder adds itself to alive_ when constructed and removes itself
 * when destroyed. Registrations and shutdowns lock the same mutex, so the journal keeps one order
 * across all responders and threads.
 */
#include "platform/dnssd/recording_responder.h"

namespace dnssd {

std::vector<Ipv4Address> RecordingResponder::Journal::starts() const {
  base::MutexLock lock(mutex_);
  return starts_;
}

std::vector<ServiceRegistration> RecordingResponder::Journal::registrations() const {
  base::MutexLock lock(mutex_);
  return registrations_;
}

int RecordingResponder::Journal::shutdowns() const {
  base::MutexLock lock(mutex_);
  return shutdowns_;
}

bool RecordingResponder::Journal::alive() const {
  base::MutexLock lock(mutex_);
  // alive_ is the number of responders constructed minus the number destroyed, so this is true
  // while at least one responder of the journal exists.
  return alive_ > 0;
}

void RecordingResponder::Journal::refuse_start(std::string text) {
  base::MutexLock lock(mutex_);
  start_refusal_ = std::move(text);
}

void RecordingResponder::Journal::refuse_registration(size_t index, std::string text) {
  base::MutexLock lock(mutex_);
  // Only one registration refusal is held: a later call replaces the earlier one.
  registration_refusal_.emplace(index, std::move(text));
}

RecordingResponder::RecordingResponder(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {
  base::MutexLock lock(journal_->mutex_);
  journal_->alive_++;
}

RecordingResponder::~RecordingResponder() {
  base::MutexLock lock(journal_->mutex_);
  journal_->alive_--;
}

ResponderFactory RecordingResponder::factory(std::shared_ptr<Journal> journal) {
  return [journal](const Ipv4Address& address) -> base::Result<std::unique_ptr<Responder>> {
    {
      base::MutexLock lock(journal->mutex_);
      journal->starts_.push_back(address);
      // The refusal is moved out and cleared so that it fails exactly one start; the address was
      // already recorded, so refused starts appear in starts() too.
      if (journal->start_refusal_) {
        std::string text = std::move(*journal->start_refusal_);
        journal->start_refusal_.reset();
        return base::fail(std::move(text));
      }
    }
    // Built after the lock is released because the constructor locks the same mutex to count
    // itself alive.
    return std::make_unique<RecordingResponder>(journal);
  };
}

base::Result<void> RecordingResponder::register_service(const ServiceRegistration& service) {
  base::MutexLock lock(journal_->mutex_);
  if (shut_down_) return base::fail("mdns responder is shut down");
  // The index counts every call that gets past the shut-down check, refused ones included. So
  // refuse_registration(1, ...) fails the second call, and the third call is recorded.
  size_t index = journal_->registration_calls_++;
  if (journal_->registration_refusal_ && journal_->registration_refusal_->first == index) {
    return base::fail(journal_->registration_refusal_->second);
  }
  journal_->registrations_.push_back(service);
  return {};
}

void RecordingResponder::shutdown() {
  base::MutexLock lock(journal_->mutex_);
  // Every call counts, repeats included; register_service fails from now on.
  shut_down_ = true;
  journal_->shutdowns_++;
}

}  // namespace dnssd
