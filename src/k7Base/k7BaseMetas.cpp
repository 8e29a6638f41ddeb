/*
 * Builds the static metadata of k7ElementBase; k7BaseRegisterMetas enters it in the registry first
 * and then calls k7Thread's own registration.
 */
#include "k7Base/k7BaseDx.h"

K7_DEFINE_META(k7Thread, "k7ElementBase")

static k7MetaTemplate<k7ElementBase> s_Metak7ElementBase(sizeof(k7ElementBase), "k7ElementBase", "", 0);

k7ClassMeta* k7ElementBase::GetClassMeta() { return &s_Metak7ElementBase; }

k7ClassMeta* k7ElementBase::GetMeta() { return &s_Metak7ElementBase; }

void k7BaseRegisterMetas() {
    s_Metak7ElementBase.Register();
    k7Thread::RegisterMeta();
}
