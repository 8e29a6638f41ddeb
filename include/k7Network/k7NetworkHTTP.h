// k7NetworkHTTP: the HTTP client. It opens GET, PUT and form-POST connections to a server named
// by a URL, builds a form from a table of name/value arguments and reads the response into a
// caller-sized buffer, and moves files: a download or upload is started with one call and then
// advanced one chunk per DownFile/UpFile step from the host's loop.
//
// The object owns its internet handles (session, connection, request), the local file of a
// transfer and its read buffer, and releases them in Cancel/DisConnect/Destroy. Every text lives
// in a fixed field and nothing is written past one; a text that goes to a server or names a file
// (URL, local path, form argument, form text) is refused when it does not fit, never cut.
// Failures keep their text (GetLastErrorString) and non-zero code (GetLastErrorCode). Every wait
// of a call is bounded by the stall tolerance given to CreateMethod; a request that started over
// https never follows a redirect to http. A download replaces the file at its local path only
// once it is done (until then it writes beside it, into the path with ".k7part" added). One thread
// at a time uses an object; it starts no thread and takes no lock. A copy starts without handles,
// file and buffer.
#pragma once
#include "k7Base/k7List.h"
#include "k7NetworkExport.h"

// One entry of the form argument table.
struct POST_ARGUMENT {
    char szName[260];
    char szValue[260];  // the value as text
    int32_t bUsed;      // 1 once the entry is filled
};

// States of an HTTP object (GetState).
enum HTTP_STATE {
    HTTP_STATE_IDLE = 0,
    HTTP_STATE_DOWNLOADING = 1,
    HTTP_STATE_RELOAD = 2,
    HTTP_STATE_DOWNLOAD_DONE = 3,
    HTTP_STATE_DOWNLOAD_FAILED = 4,
    HTTP_STATE_UPLOADING = 5,
    HTTP_STATE_UPLOAD_DONE = 6,
    HTTP_STATE_UPLOAD_FAILED = 7,
    HTTP_STATE_POST = 8,
};

class K7NET_API k7NetworkHTTP : public k7ElementBase {
public:
    enum REQUEST_METHOD {
        REQUEST_METHOD_GET = 1,   // a session only
        REQUEST_METHOD_PUT = 2,   // session, connection and PUT request
        REQUEST_METHOD_POST = 3,  // session and connection for a later SendRequestPost
        REQUEST_METHOD_NONE = 4,  // nothing; Connect returns 0
    };

    static constexpr int kTextSize = 260;       // agent, user, password, URL, local path, argument fields
    static constexpr int kUrlPieceSize = 1024;  // scheme, host, path, form text, last error
    static constexpr int kMaxArguments = 50;

    k7NetworkHTTP();
    k7NetworkHTTP(const k7NetworkHTTP& other);
    k7NetworkHTTP& operator=(const k7NetworkHTTP& other);
    ~k7NetworkHTTP() override;

    K7_DECLARE_FACTORY(k7NetworkHTTP)

    // Transfer limits and the read buffer (bufferSize bytes, zero-filled); state back to idle.
    void CreateMethod(unsigned restartLimit, unsigned connectWait, unsigned reloadLimit, unsigned recvTimeout,
                      unsigned bufferSize);
    void Destroy();
    int Connect(char* url, REQUEST_METHOD method);
    void DisConnect();
    void Cancel();
    // Splits url with the parser the requests use (a URL without a scheme is http); scheme (may be
    // null), host and path are fields of kUrlPieceSize characters. A url that names no single
    // server (user information, a bad host or port), or of kUrlPieceSize characters or more, gives
    // empty pieces and port 0.
    void ParseURL(char* url, char* scheme, char* host, unsigned short& port, char* path);
    int SendRequestGet(char* url);
    int SendRequestPost();
    // The bytes the read buffer now holds (zero bytes included, terminated after them); -1 when
    // the response broke off or stalled, with the reason kept.
    int RecvRequest();
    void ResetArguments();
    void AddArgument(char* name, char* text);
    void AddArgument(char* name, int value);
    void SetUpPostArguments();
    // out: 33 characters (32 hex digits and the terminator).
    void ConvertMD5(char* out, char* text);
    int IsInternetConnect();

    // Polled file transfer.
    int DownStart(char* url, char* localPath);
    int DownFile();
    int ReloadCheck();
    int RestartCheck();
    int UpStart(char* url, char* localPath);
    int UpFile();
    int CheckFile(char* url);
    int DeleteFile(char* path);

    unsigned getFileSize() { return m_nFileSize; }
    unsigned getRecvSize() { return m_nRecvSize; }
    char* GetRequestResult() { return m_pReadBuf; }
    char* GetReadBuffer() { return m_pReadBuf; }
    int GetState() { return m_nState; }
    int GetFileError() { return m_nFileError; }
    char* GetLastErrorString() { return m_szLastError; }
    int GetLastErrorCode() { return static_cast<int>(m_nLastErrorCode); }

protected:
    int _ConnectGET(char* url);
    int _ConnectPUT(char* url);
    int _ConnectPOST(char* url);
    void _DisConnectGET();
    void _DisConnectPUT();
    void _DisConnectPOST();
    int _CheckType(char* text);

    void* m_hInternet;  // session (InternetOpenA); null when closed
    void* m_hRequest;   // request (HttpOpenRequestA / InternetOpenUrlA); null when closed
    void* m_hConnect;   // connection (InternetConnectA); null when closed
    void* m_hFile;      // local file of a transfer; null when closed
    uint32_t m_dwRequestFlags;
    uint16_t m_nPort;
    char m_szAgent[kTextSize];
    char m_szUserName[kTextSize];
    char m_szPassword[kTextSize];
    char m_szScheme[kUrlPieceSize];
    char m_szHostName[kUrlPieceSize];
    char m_szPath[kUrlPieceSize];
    char m_szPostData[kUrlPieceSize];
    int32_t m_bPostDataTooLong;  // 1 when the last SetUpPostArguments could not hold the form text
    k7List m_ArgList;
    POST_ARGUMENT m_Arguments[kMaxArguments];
    int32_t m_nArgumentCount;
    char* m_pReadBuf;
    int32_t m_nReadBufSize;
    uint32_t m_nSentSize;
    int32_t m_nState;
    int32_t m_nFileError;
    int32_t m_nReloadLimit;
    int32_t m_nReloadCount;
    int32_t m_nRestartLimit;
    int32_t m_nRestartCount;
    uint32_t m_nConnectWait;
    uint32_t m_nRecvTimeout;
    uint32_t m_nLastTick;
    uint32_t m_nElapsed;
    uint32_t m_nWaitTime;
    char m_szURL[kTextSize];
    char m_szLocalPath[kTextSize];
    char m_szLastError[kUrlPieceSize];
    uint32_t m_nLastErrorCode;
    uint32_t m_nFileSize;
    uint32_t m_nRecvSize;

private:
    void CopyFields(const k7NetworkHTTP& other);
    void SetFailure(const char* text);  // with the platform's last error as the code
    void SetFailure(const char* text, uint32_t code);
    void SetRequestFailure();
    void Refuse(const char* operation, const char* text, uint32_t code);
    bool TakeURL(char* url);
    void* OpenUploadFile(char* localPath);
    void CloseInternet(void*& handle);
    void CloseFile();
    void TimeStep();
    int Stall(int code, uint32_t reason);
    void SetTransferFailure(uint32_t code);
    void* OpenSession(const char* agent);

    int EndOfBody();
    int FinishDownload();
    int FailDownload(int code);
    int FailUpload(int result);
    int TakeDownloadResponse();
    bool RequestAccepted();
    uint32_t RequestFlags(uint32_t flags);
};
