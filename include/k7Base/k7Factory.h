// The factory family that every engine class carries, written once.
//
// K7_DECLARE_FACTORY(T) inside the class body declares the metadata pointer s_pClassMeta<T> and
// the static creation functions. Functions without "Ref" in their name return an object holding
// one reference (end it with Release); the "Ref" ones return it with none. The metadata object
// itself and the pointer's definition come from K7_DEFINE_META(T, "base name") in one source file.
#pragma once
#include "k7ClassMeta.h"
#include "k7ElementBase.h"
#include "k7MetaTemplate.h"

namespace k7factory {
template <class T>
// Adds one reference to object (when not null) and returns it as a T.
inline T* WithRef(k7ElementBase* object) {
    if (object)
        object->AddRef();
    return static_cast<T*>(object);
}
}  // namespace k7factory

// Declares T's factory family in its class body (see above): GetClassMeta, GetMeta, RegisterMeta,
// SetConcreteClass and the _NewObject and _BindObject functions.
#define K7_DECLARE_FACTORY(T)                                                                        \
public:                                                                                              \
    static k7ClassMeta* const s_pClassMeta##T;                                                       \
    static k7ClassMeta* GetClassMeta() { return s_pClassMeta##T; }                                   \
    k7ClassMeta* GetMeta() override { return s_pClassMeta##T; }                                      \
    static void RegisterMeta() { s_pClassMeta##T->Register(); }                                      \
    static void SetConcreteClass(k7ClassMeta* concrete, int type) {                                  \
        s_pClassMeta##T->SetConcreteClass(concrete, type);                                           \
    }                                                                                                \
    static T* _NewObject() { return k7factory::WithRef<T>(s_pClassMeta##T->CreateInstance(0)); }    \
    static T* _NewObjectRef() { return static_cast<T*>(s_pClassMeta##T->CreateInstance(0)); }        \
    static T* _NewObjectByType(int type) {                                                           \
        return k7factory::WithRef<T>(s_pClassMeta##T->CreateInstance(type));                         \
    }                                                                                                \
    static T* _NewObjectRefByType(int type) {                                                        \
        return static_cast<T*>(s_pClassMeta##T->CreateInstance(type));                               \
    }                                                                                                \
    static T* _BindObject(void* memory) {                                                            \
        return k7factory::WithRef<T>(s_pClassMeta##T->CreateInstanceAt(memory, 0));                  \
    }                                                                                                \
    static T* _BindObjectRef(void* memory) {                                                         \
        return static_cast<T*>(s_pClassMeta##T->CreateInstanceAt(memory, 0));                       \
    }                                                                                                \
    static T* _BindObjectByType(void* memory, int type) {                                            \
        return k7factory::WithRef<T>(s_pClassMeta##T->CreateInstanceAt(memory, type));               \
    }                                                                                                \
    static T* _BindObjectRefByType(void* memory, int type) {                                         \
        return static_cast<T*>(s_pClassMeta##T->CreateInstanceAt(memory, type));                    \
    }

// Defines the metadata object of T (named s_Meta<T>) and points T's metadata pointer at it.
// Within one source file, metadata objects are constructed in the order of these lines.
#define K7_DEFINE_META(T, baseName)                                                                  \
    static k7MetaTemplate<T> s_Meta##T(sizeof(T), #T, baseName, 0);                                  \
    k7ClassMeta* const T::s_pClassMeta##T = &s_Meta##T;
