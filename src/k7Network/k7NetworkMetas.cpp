// The metadata objects of the library's classes, constructed in this order at load, and the
// registration function.
#include "k7Network/k7Network.h"

#include "k7Base/k7BaseDx.h"

// Defines a metadata object for each class listed, with its base given by name as text, and
// registers nine of the fifteen classes on request. Registration is a separate step that a caller
// has to start through k7NetworkRegisterMetas.
K7_DEFINE_META(k7NetworkAcceptor, "k7Thread")
K7_DEFINE_META(k7NetworkClientSocket, "k7ElementBase")
K7_DEFINE_META(k7NetworkClientSocket2, "k7ElementBase")
K7_DEFINE_META(k7NetworkCompletionHandler, "k7ElementBase")
K7_DEFINE_META(k7NetworkDataBase, "k7ElementBase")
K7_DEFINE_META(k7NetworkFTP, "k7ElementBase")
K7_DEFINE_META(k7NetworkHTTP, "k7ElementBase")
K7_DEFINE_META(k7NetworkIocpWorker, "k7Thread")
K7_DEFINE_META(k7NetworkPacket, "k7ElementBase")
K7_DEFINE_META(k7NetworkServerContext, "k7ElementBase")
K7_DEFINE_META(k7NetworkServerSocket, "k7ElementBase")
K7_DEFINE_META(k7NetworkSession, "k7ElementBase")
K7_DEFINE_META(k7NetworkSessionManager, "k7ElementBase")
K7_DEFINE_META(k7NetworkTCPSocket, "k7ElementBase")
K7_DEFINE_META(k7NetworkUDPSocket, "k7ElementBase")

namespace {
uint32_t g_nRegistered = 0;  // set once k7NetworkRegisterMetas has run; called from one thread
}

void k7NetworkRegisterMetas() {
    // The base library's registration comes first and is called every time, ahead of the check.
    // The flag covers only the classes of this library, so a second call returns before
    // registering them again.
    k7BaseRegisterMetas();
    if (g_nRegistered)
        return;
    k7NetworkClientSocket::RegisterMeta();
    k7NetworkClientSocket2::RegisterMeta();
    k7NetworkSession::RegisterMeta();
    k7NetworkSessionManager::RegisterMeta();
    k7NetworkCompletionHandler::RegisterMeta();
    k7NetworkIocpWorker::RegisterMeta();
    k7NetworkServerSocket::RegisterMeta();
    k7NetworkAcceptor::RegisterMeta();
    k7NetworkServerContext::RegisterMeta();
    g_nRegistered = 1;
}
