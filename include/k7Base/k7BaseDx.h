// The engine's base library: everything in one include.
#pragma once
#include "k7BitRotate.h"
#include "k7ClassMeta.h"
#include "k7ElementBase.h"
#include "k7Error.h"
#include "k7Export.h"
#include "k7Factory.h"
#include "k7FileStream.h"
#include "k7Handle.h"
#include "k7List.h"
#include "k7MD5.h"
#include "k7MemoryPool.h"
#include "k7MetaTemplate.h"
#include "k7Mutex.h"
#include "k7Net.h"
#include "k7Stream.h"
#include "k7String.h"
#include "k7Thread.h"
#include "k7Types.h"
#include "k7mem.h"

// Registers the base library's metadata (k7ElementBase, k7Thread); may be called more than once.
K7BASE_API void k7BaseRegisterMetas();
