// The code callback of a pairing: when this host pairs itself as a screen
// with another computer, the pairing's task is given `set_pairing_code` over
// the pairing record and calls it with the six-digit code once it has
// checked the other computer's revealed commitment. The call puts the code
// into the record, in place of any earlier one, and moves the status
// "connecting" to "code"; every other status stays as it is.
//
// `Record` is the pairing record: a mutex `mu`, a text `status` and an
// optional text `code`, read together under that mutex.
//
// Thread safety: the callback takes the record's lock for each call; it may
// be called by reference any number of times, or once as a temporary, which
// then gives up its hold on the record.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace ax {

template <class Record>
class SetPairingCode {
 public:
  explicit SetPairingCode(std::shared_ptr<Record> record) : record_(std::move(record)) {}

  void operator()(const std::string& code) & { set(code); }
  void operator()(const std::string& code) && {
    set(code);
    record_.reset();
  }

 private:
  void set(const std::string& code) {
    if (!record_) return;
    std::lock_guard lock(record_->mu);
    record_->code = code;
    if (record_->status == "connecting") record_->status = "code";
  }
  std::shared_ptr<Record> record_;
};

template <class Record>
SetPairingCode<Record> set_pairing_code(std::shared_ptr<Record> record) {
  return SetPairingCode<Record>(std::move(record));
}

}  // namespace ax
