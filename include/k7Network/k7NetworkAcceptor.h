// k7NetworkAcceptor: (to be written with the class).
#pragma once
#include "k7Base/k7Thread.h"
#include "k7NetworkExport.h"

class K7NET_API k7NetworkAcceptor : public k7Thread {
public:
    K7_DECLARE_FACTORY(k7NetworkAcceptor)
};
