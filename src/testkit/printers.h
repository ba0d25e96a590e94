// How a failed expectation shows a Result or an Error: by name and the
// system's own wording, "kCannotRead (Permission denied)", not as bytes.
#pragma once

#include <ostream>

#include "archive/putcomment.h"
#include "platform/error.h"

namespace platform {

// GoogleTest finds PrintTo by argument-dependent lookup, so each overload has to stay in the
// namespace of the type it prints.
inline void PrintTo(const Error& err, std::ostream* os) {
  if (!err) {
    *os << "no error";
    return;
  }
  // The failure kind goes before the system's text, since text() does not tell it; kNone and
  // kOther add nothing.
  switch (err.what()) {
    case Failure::kNone: break;
    case Failure::kOther: break;
    case Failure::kTimesNotKept: *os << "kTimesNotKept "; break;
    case Failure::kBusy: *os << "kBusy "; break;
    case Failure::kLockNeedsWrite: *os << "kLockNeedsWrite "; break;
    case Failure::kNoDescriptor: *os << "kNoDescriptor "; break;
    case Failure::kForeignLink: *os << "kForeignLink "; break;
  }
  *os << err.text() << (err.source() == Error::Source::kPosix ? ", errno " : ", Windows error ")
      << err.code();
}

}  // namespace platform

namespace archive {

inline const char* name_of(Outcome outcome) {
  switch (outcome) {
    case Outcome::kUpdated: return "kUpdated";
    case Outcome::kNotLocated: return "kNotLocated";
    case Outcome::kTimesNotKept: return "kTimesNotKept";
    case Outcome::kCannotRead: return "kCannotRead";
    case Outcome::kLocked: return "kLocked";
    case Outcome::kChanged: return "kChanged";
    case Outcome::kCannotOpen: return "kCannotOpen";
    case Outcome::kUndone: return "kUndone";
    case Outcome::kDamaged: return "kDamaged";
    case Outcome::kTimesLost: return "kTimesLost";
    case Outcome::kForeignWrite: return "kForeignWrite";
    case Outcome::kForeignLink: return "kForeignLink";
  }
  // A value outside the enum still gives a printable string, never a null pointer for the stream.
  return "an outcome out of range";
}

inline void PrintTo(Outcome outcome, std::ostream* os) { *os << name_of(outcome); }

// A kDamaged result with a POSIX error of code 5 prints as "kDamaged (", the system's text, then
// ", errno 5)"; without an error the parentheses are left out.
inline void PrintTo(const Result& r, std::ostream* os) {
  *os << name_of(r.outcome);
  if (r.error) {
    *os << " (";
    platform::PrintTo(r.error, os);
    *os << ")";
  }
  // Tells apart two results that would otherwise both print as "kUpdated".
  if (r.unchanged) *os << ", nothing written";
}

}  // namespace archive
