// k7NetworkSessionManager: (to be written with the class).
#pragma once
#include "k7NetworkExport.h"

class K7NET_API k7NetworkSessionManager : public k7ElementBase {
public:
    K7_DECLARE_FACTORY(k7NetworkSessionManager)
};
