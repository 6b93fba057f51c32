// Error values of the cluster meta data and its client, and the makers of
// the errors of replies that do not decode (UnreadableReply) and of replies
// of a failure status where the console asked for what a node holds
// (FailedReply).
//
// Each value exists once for the whole process and is compared by identity
// (`err == ErrUserNotFound`, or `err.Is(ErrUserNotFound)` through wrapping);
// the text is the whole message. Values whose text equals one of the
// database meta data's ("user not found", "user already exists", ...) are
// still distinct values: comparing with one never matches the other.
//
// Thread safety: immutable values, readable from any thread; UnreadableReply
// and FailedReply may be called from any thread.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"

namespace dravenite::meta {

inline const base::Error ErrServiceUnavailable = base::Error::New("meta service unavailable");
inline const base::Error ErrService = base::Error::New("meta service error");
// A meta node was to be created with the TCP address of a data node.
inline const base::Error ErrDataNodeExists = base::Error::New("data node already exists");
// A data node was to be created with the TCP address of a meta node.
inline const base::Error ErrMetaNodeExists = base::Error::New("meta node already exists");
inline const base::Error ErrNodeNotFound = base::Error::New("node not found");
inline const base::Error ErrNodeIDRequired = base::Error::New("node id must be greater than 0");
inline const base::Error ErrUserExists = base::Error::New("user already exists");
inline const base::Error ErrUserNotFound = base::Error::New("user not found");
inline const base::Error ErrRoleNameRequired = base::Error::New("role name required");
inline const base::Error ErrRoleNotFound = base::Error::New("role not found");
inline const base::Error ErrPasswordHashRequired = base::Error::New("password hash required");
inline const base::Error ErrUsernameRequired = base::Error::New("username required");
inline const base::Error ErrNotSupported = base::Error::New("not supported");
inline const base::Error ErrNoDataNodes = base::Error::New("no data nodes in the cluster");
inline const base::Error ErrNotEnoughDataNodes =
    base::Error::New("not enough data nodes in the cluster");
inline const base::Error ErrAnnouncementAddress =
    base::Error::New("announcement must have non-empty \"addr\" field");
inline const base::Error ErrAnnouncementNodeType =
    base::Error::New("announcement must have non-empty \"nodeType\" field");
inline const base::Error ErrServerClosed = base::Error::New("server closed");
// A node's reply that does not decode (a command's reply, a snapshot, a
// JSON list): what a client is told, the decoder's words going to the log
// only (the error that UnreadableReply makes where it arose carries them
// and unwraps to this).
inline const base::Error ErrUnreadableReply =
    base::Error::New("the cluster answered with something the console could not read");

// The error of a reply that did not decode: `decoder_words` (what the
// decoder said, for the log) as its text, unwrapping to ErrUnreadableReply
// (what a client is told).
inline base::Error UnreadableReply(std::string decoder_words) {
  return base::Error::WithCause(std::move(decoder_words), ErrUnreadableReply);
}

// A node that answered a read of what it holds (a list of users or roles, a
// query's results) with a failure status: whatever its body reads as, it is
// no answer, and never an empty list. What a client is told; the status and
// what was asked go to the log only (the error that FailedReply makes where
// it arose carries them and unwraps to this).
inline const base::Error ErrFailedReply = base::Error::New("the cluster answered with a failure");

// The error of a reply of a failure status: `words` (the status and what
// was asked, for the log) as its text, unwrapping to ErrFailedReply (what a
// client is told).
inline base::Error FailedReply(std::string words) { return base::Error::WithCause(std::move(words), ErrFailedReply); }

}  // namespace dravenite::meta
