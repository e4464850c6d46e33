#pragma once

#include <sys/stat.h>

#include <vector>

#include "dos/failure.h"

namespace zorv::posix {

// Gives `to`, a new file, the access of the open file `from` (whose status is
// `fromStatus`), or fails, so that the converted file never lets in anyone the old one
// kept out:
//  - owner and group, as they were: where the process cannot give them (a run by a user
//    who is not root on another's file, or on a group the user is not in, or in a setgid
//    directory of another group), the permission bits would land on the runner's own
//    owner and group, letting that group in and shutting the old owner out;
//  - the extended attributes: a listing or a read that fails is never taken for "none"
//    (a file system without them, ENOTSUP, has none); one the process may not set is
//    skipped, unless it is in the security namespace, where a label may be what keeps
//    people out;
//  - exactly the access ACL of `from`, or none where `from` has none, so that nothing
//    inherited from the directory's default ACL lets anyone in;
//  - the permission bits, last, since a change of owner can clear bits.
// `room` holds the attributes on the way: had before the new file is made, so that no
// allocation can fail while it stands.
struct AttributeRoom {
  std::vector<char> names;
  std::vector<char> value;
};
AttributeRoom MakeAttributeRoom();
dos::Failure GiveAccessOf(int from, const struct stat& fromStatus, int to, AttributeRoom& room);

}  // namespace zorv::posix
