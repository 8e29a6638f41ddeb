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
// of a call is bounded by the stall tolerance given to CreateMethod (0: 30 s, libcurl's
// default), RecvRequest as a whole too; a request that started over
// https never follows a redirect to http. A download replaces the file at its local path only
// once it is done (until then it writes beside it, into the path with ".k7part" added). One thread
// at a time uses an object; it starts no thread and takes no lock. A copy starts without handles,
// file and buffer.
#pragma once
#include "k7Base/k7List.h"
#include "k7NetworkExport.h"

// One entry of the form argument table.
struct POST_ARGUMENT {
    char szName[260];  // the argument name
    char szValue[260];  // the value as text
    int32_t bUsed;      // 1 once the entry is filled
};

// States of an HTTP object (GetState).
enum HTTP_STATE {
    HTTP_STATE_IDLE = 0,  // nothing under way
    HTTP_STATE_DOWNLOADING = 1,  // a download advances with DownFile
    HTTP_STATE_RELOAD = 2,  // a stalled download waits to start again
    HTTP_STATE_DOWNLOAD_DONE = 3,  // the file is in place
    HTTP_STATE_DOWNLOAD_FAILED = 4,  // the download failed (GetLastErrorString)
    HTTP_STATE_UPLOADING = 5,  // an upload advances with UpFile
    HTTP_STATE_UPLOAD_DONE = 6,  // the server accepted the upload
    HTTP_STATE_UPLOAD_FAILED = 7,  // the upload failed (GetLastErrorString)
    HTTP_STATE_POST = 8,  // a form connection is open
};

class K7NET_API k7NetworkHTTP : public k7ElementBase {
public:
    // What Connect opens.
    enum REQUEST_METHOD {
        REQUEST_METHOD_GET = 1,   // a session only
        REQUEST_METHOD_PUT = 2,   // session, connection and PUT request
        REQUEST_METHOD_POST = 3,  // session and connection for a later SendRequestPost
        REQUEST_METHOD_NONE = 4,  // nothing; Connect returns 0
    };

    static constexpr int kTextSize = 260;       // agent, user, password, URL, local path, argument fields
    static constexpr int kUrlPieceSize = 1024;  // scheme, host, path, form text, last error
    static constexpr int kMaxArguments = 50;  // entries of the form argument table

    // An idle object without handles or buffer (CreateMethod makes the buffer).
    k7NetworkHTTP();
    // A copy without handles, file or buffer; it keeps other's texts, limits and form arguments.
    k7NetworkHTTP(const k7NetworkHTTP& other);
    // Releases this object's handles, file and buffer (Destroy), then takes what a copy keeps of
    // other.
    k7NetworkHTTP& operator=(const k7NetworkHTTP& other);
    // Releases everything, as Destroy.
    ~k7NetworkHTTP() override;

    K7_DECLARE_FACTORY(k7NetworkHTTP)

    // Transfer limits and the read buffer (bufferSize bytes, zero-filled); state back to idle.
    void CreateMethod(unsigned restartLimit, unsigned connectWait, unsigned reloadLimit, unsigned recvTimeout,
                      unsigned bufferSize);
    // Cancels a transfer, closes every handle, frees the read buffer and empties the form table.
    void Destroy();
    // Opens what method names for url (see REQUEST_METHOD); 1, or 0 with the reason kept.
    int Connect(char* url, REQUEST_METHOD method);
    // Closes the request, connection and session handles.
    void DisConnect();
    // Ends a download, upload or form request under way (a partial download file is removed) and
    // goes back to idle.
    void Cancel();
    // Splits url with the parser the requests use (a URL without a scheme is http); scheme (may be
    // null), host and path are fields of kUrlPieceSize characters. A url that names no single
    // server (user information, a bad host or port), or of kUrlPieceSize characters or more, gives
    // empty pieces and port 0.
    void ParseURL(char* url, char* scheme, char* host, unsigned short& port, char* path);
    // Sends a GET of url on the session Connect opened; 1, or 0 with the reason kept. During a
    // download, an error status fails it and the response gives the expected size.
    int SendRequestGet(char* url);
    // Sends the form text SetUpPostArguments built to the URL Connect named; 1, or 0 with the
    // reason kept (also for a form text too long to send).
    int SendRequestPost();
    // The bytes the read buffer now holds (zero bytes included, terminated after them); -1 when
    // the response broke off or stalled, with the reason kept.
    int RecvRequest();
    // Empties the form argument table.
    void ResetArguments();
    // Adds a name and text to the form table; an argument over kMaxArguments or a text over 259
    // characters is logged and dropped.
    void AddArgument(char* name, char* text);
    // Adds a name and a number (as decimal text) to the form table.
    void AddArgument(char* name, int value);
    // Adds a name and a raw value, percent-encoded (libcurl's curl_easy_escape: every byte but
    // letters, digits and "-._~"), to the form table: use this one for what a player or a file
    // gives. AddArgument(name, text) sends text as it is, for a value the host already encoded;
    // encoded twice, "%20" would arrive as "%2520". A value whose encoding is over 259 characters
    // is logged and dropped as AddArgument drops a long text.
    void AddEscapedArgument(char* name, const char* value);
    // Joins the table into the form text (name=value&...); a text that would not fit its field is
    // logged and left empty, and SendRequestPost then fails.
    void SetUpPostArguments();
    // out: 33 characters (32 hex digits and the terminator).
    // Writes the MD5 digest of text as 32 lowercase hex digits.
    void ConvertMD5(char* out, char* text);
    // 1 when the machine has a network connection, else 0.
    int IsInternetConnect();

    // Polled file transfer.
    // Starts downloading url into localPath (written beside it until done): the expected size in
    // bytes (0 when unknown yet) with the state DOWNLOADING, -2 when a download is under way,
    // another negative value on failure.
    int DownStart(char* url, char* localPath);
    // One step of a download: reads one chunk into the file; returns the state (DOWNLOADING while
    // it goes on, DOWNLOAD_DONE, RELOAD, DOWNLOAD_FAILED) or a negative code for a failed step.
    int DownFile();
    // Counts one more start again of a stalled download: 1 and the state RELOAD while under the
    // reload limit, else 0.
    int ReloadCheck();
    // Counts one more restart: 1 while under the restart limit, else 0.
    int RestartCheck();
    // Starts a streamed PUT of localPath to url: the file size with the state UPLOADING (capped
    // at 2147483647 for a file of 2 GiB or more, whose whole size getFileSize64 gives), or a
    // negative value on failure (a missing local file fails before anything is sent).
    int UpStart(char* url, char* localPath);
    // One step of an upload: sends one chunk; returns the state (UPLOADING, UPLOAD_DONE once the
    // server accepted it, UPLOAD_FAILED) or a negative code for a failed step.
    int UpFile();
    // Checks that an internet session can be opened (url is not read); 1 or 0.
    int CheckFile(char* url);
    // Does nothing (no remote delete over HTTP); 1.
    int DeleteFile(char* path);

    // The expected size of the transfer in bytes (0 when unknown); 0xFFFFFFFF for 4 GiB or more
    // (getFileSize64 gives it whole).
    unsigned getFileSize() { return m_nFileSize; }
    // Bytes a download has written so far; 0xFFFFFFFF from 4 GiB on (getRecvSize64 gives them).
    unsigned getRecvSize() { return m_nRecvSize; }
    // The expected size of the transfer in bytes, past 4 GiB too (0 when unknown).
    uint64_t getFileSize64() const { return m_nFileSize64; }
    // Bytes a download has written so far, past 4 GiB too.
    uint64_t getRecvSize64() const { return m_nRecvSize64; }
    // Bytes an upload has handed to the server so far, past 4 GiB too.
    uint64_t getSentSize64() const { return m_nSentSize64; }
    // The read buffer: RecvRequest's response.
    char* GetRequestResult() { return m_pReadBuf; }
    // The read buffer.
    char* GetReadBuffer() { return m_pReadBuf; }
    // The HTTP_STATE of the object.
    int GetState() { return m_nState; }
    // The local file's last failure (the system's code), 0 for none.
    int GetFileError() { return m_nFileError; }
    // The text of the last failure.
    char* GetLastErrorString() { return m_szLastError; }
    // The code of the last failure (a WinINet-style code such as 12029, or an HTTP status).
    int GetLastErrorCode() { return static_cast<int>(m_nLastErrorCode); }

protected:
    // Connect with REQUEST_METHOD_GET: opens a session.
    int _ConnectGET(char* url);
    // Connect with REQUEST_METHOD_PUT: session, connection and PUT request.
    int _ConnectPUT(char* url);
    // Connect with REQUEST_METHOD_POST: session and connection.
    int _ConnectPOST(char* url);
    // Closes the request and the session.
    void _DisConnectGET();
    // Closes the request, the connection and the session.
    void _DisConnectPUT();
    // As _DisConnectPUT.
    void _DisConnectPOST();
    // A content type text: 0 for "text/html", else 1.
    int _CheckType(char* text);

    void* m_hInternet;  // session (InternetOpenA); null when closed
    void* m_hRequest;   // request (HttpOpenRequestA / InternetOpenUrlA); null when closed
    void* m_hConnect;   // connection (InternetConnectA); null when closed
    void* m_hFile;      // local file of a transfer; null when closed
    uint32_t m_dwRequestFlags;  // flags of the form request
    uint16_t m_nPort;  // the server port of the last URL taken
    char m_szAgent[kTextSize];  // the agent name
    char m_szUserName[kTextSize];  // user for the server, empty for none
    char m_szPassword[kTextSize];  // its password (never logged)
    char m_szScheme[kUrlPieceSize];  // pieces of the last URL taken
    char m_szHostName[kUrlPieceSize];  // its host
    char m_szPath[kUrlPieceSize];  // its path
    char m_szPostData[kUrlPieceSize];  // the form text SetUpPostArguments built
    int32_t m_bPostDataTooLong;  // 1 when the last SetUpPostArguments could not hold the form text
    k7List m_ArgList;  // not used by the class (kept for derived classes)
    POST_ARGUMENT m_Arguments[kMaxArguments];  // the form argument table
    int32_t m_nArgumentCount;  // entries used
    char* m_pReadBuf;  // the read buffer (k7mem), null before CreateMethod
    int32_t m_nReadBufSize;  // its bytes
    uint32_t m_nSentSize;  // bytes an upload has sent; 0xFFFFFFFF from 4 GiB on (m_nSentSize64 whole)
    int32_t m_nState;  // the HTTP_STATE
    int32_t m_nFileError;  // what GetFileError gives
    int32_t m_nReloadLimit;  // starts again of a stalled download allowed
    int32_t m_nReloadCount;  // done so far
    int32_t m_nRestartLimit;  // restarts allowed
    int32_t m_nRestartCount;  // done so far
    uint32_t m_nConnectWait;  // ms to wait before starting again
    uint32_t m_nRecvTimeout;  // the stall tolerance, ms (0: libcurl's default of 30 s)
    uint32_t m_nLastTick;  // the clock at the previous step, ms
    uint32_t m_nElapsed;  // ms without data so far
    uint32_t m_nWaitTime;  // ms waited before starting again so far
    char m_szURL[kTextSize];  // the URL of the transfer
    char m_szLocalPath[kTextSize];  // its local file
    char m_szLastError[kUrlPieceSize];  // what GetLastErrorString gives
    uint32_t m_nLastErrorCode;  // what GetLastErrorCode gives
    uint32_t m_nFileSize;  // what getFileSize gives: m_nFileSize64, 0xFFFFFFFF when it is past 32 bits
    uint32_t m_nRecvSize;  // what getRecvSize gives: m_nRecvSize64, 0xFFFFFFFF when it is past 32 bits
    uint64_t m_nFileSize64;  // the expected size of the transfer, whole; 0 when unknown
    uint64_t m_nRecvSize64;  // bytes the download has written, whole
    uint64_t m_nSentSize64;  // bytes the upload has sent, whole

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
    uint32_t StallTolerance() const;
    void SetFileSize(uint64_t size);
    void AddReceived(uint64_t bytes);
    void AddSent(uint64_t bytes);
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
