// k7NetworkDataBase: (to be written with the class).
#pragma once
#include "k7NetworkExport.h"

class K7NET_API k7NetworkDataBase : public k7ElementBase {
public:
    K7_DECLARE_FACTORY(k7NetworkDataBase)
};
