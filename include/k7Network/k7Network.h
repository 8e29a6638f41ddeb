// The network library: every public class in one include.
#pragma once
#include "k7NetworkAcceptor.h"
#include "k7NetworkClientSocket.h"
#include "k7NetworkClientSocket2.h"
#include "k7NetworkCompletionHandler.h"
#include "k7NetworkDataBase.h"
#include "k7NetworkErrorText.h"
#include "k7NetworkExport.h"
#include "k7NetworkFTP.h"
#include "k7NetworkHTTP.h"
#include "k7NetworkIocpWorker.h"
#include "k7NetworkPacket.h"
#include "k7NetworkServerContext.h"
#include "k7NetworkServerSocket.h"
#include "k7NetworkServerStatistics.h"
#include "k7NetworkSession.h"
#include "k7NetworkSessionManager.h"
#include "k7NetworkSocketHandle.h"
#include "k7NetworkTCPSocket.h"
#include "k7NetworkTls.h"
#include "k7NetworkUDPSocket.h"

// Registers the library's metadata; call once at start-up, before creating objects.
K7NET_API void k7NetworkRegisterMetas();
