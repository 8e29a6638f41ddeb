/*
 * Forwards test calls to k7sys::Resolver and keeps no state of its own here.
 */
#include "k7Network/k7NetworkResolverTesting.h"

#include "sys/net/k7sysResolver.h"

void k7NetworkReplaceResolverForTesting(k7NetworkResolverForTesting resolver) {
    k7sys::Resolver::ReplaceResolverForTesting(resolver);
}

int k7NetworkLookupsRunningForTesting() { return k7sys::Resolver::RunningForTesting(); }
