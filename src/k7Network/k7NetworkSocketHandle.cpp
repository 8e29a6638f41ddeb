/*
 * Converts between file descriptors and socket handles by calling k7sys in each direction.
 */
#include "k7Network/k7NetworkSocketHandle.h"

#include "sys/net/k7sysDescriptor.h"

k7SocketHandle k7NetworkSocketFromDescriptor(int fd) { return k7sys::AdoptDescriptor(fd); }

int k7NetworkDescriptorOfSocket(k7SocketHandle socket) { return k7sys::DescriptorOf(socket); }
