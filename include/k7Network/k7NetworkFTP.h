// k7NetworkFTP: moves files between the local disk and an FTP server (passive mode, binary).
//
// Create keeps the server's address, port, user and password and two base directories: the
// process's current directory (local side) and, on request, the server's working directory
// (remote side). Downloads and uploads go by path; missing local and remote directories along a
// path are created on the way. DownLoadFile lets the internet layer copy the file in one call;
// DownLoadFile2, UploadFile2 (and UploadFile, which uses it) move it in 1024-byte chunks through
// a k7FileStream and keep a progress text (getLog). Every call runs to completion on the caller's
// thread; one thread at a time. The transfers change the process's current directory, which all
// threads share. setTimeLimit bounds each call that waits on the server as a whole (the login of
// Connect and Create, a transfer however slowly it moves); without it a call ends only after 30 s
// without a connection or 60 s without a byte or a reply.
//
// An address, user name or password longer than its field (63, 31, 31 characters) is refused
// with a log line, never cut. Local paths stay under their base: a ".." that would climb out of
// it (DownLoadFile: the local base; DownLoadFile2: the current directory) fails the call before
// anything is made.
//
// The object owns its two internet handles (session and connection). A copy starts without them
// (it holds the same server data and must Connect itself); the destructor closes what is open.
#pragma once
#include "k7NetworkExport.h"

class k7FileStream;

// Option bits of Create.
constexpr unsigned FTP_FLAG_GET_REMOTE_DIR = 0x1;  // Create reads the server's working directory
constexpr unsigned FTP_FLAG_STAY_CONNECTED = 0x2;  // Create connects and stays connected

class K7NET_API k7NetworkFTP : public k7ElementBase {
public:
    static constexpr int kAddressSize = 64;  // the server address: at most 63 characters
    static constexpr int kUserSize = 32;  // user name and password: at most 31 characters each
    static constexpr int kLogSize = 256;  // the progress text (getLog)
    static constexpr int kPathSize = 260;  // paths built by the class: at most 259 characters
    static constexpr int kNameSize = 64;   // one directory name: at most 63 characters
    static constexpr int kChunkSize = 1024;  // bytes per chunk of the chunked transfers

    // An object without server data or connection.
    k7NetworkFTP();
    // A copy without handles that holds other's server data and base directories.
    k7NetworkFTP(const k7NetworkFTP& other);
    // Closes this object's handles, then takes other's server data and base directories.
    k7NetworkFTP& operator=(const k7NetworkFTP& other);
    // Closes what is open.
    ~k7NetworkFTP() override;

    K7_DECLARE_FACTORY(k7NetworkFTP)

    // Keeps the server (port 0: 21; user "anonymous" when null, empty password) and the
    // base directories; flags are FTP_FLAG_ bits. 1, or 0 for a text longer than its field or a
    // failed connect.
    int Create(const char* address, int port, const char* userID, const char* userPass, unsigned flags);
    // Opens a session and logs in to the kept server (an open connection is closed first); 1 or 0.
    int Connect();
    // Closes the connection and the session; 1.
    int DisConnect();

    // Downloads remoteFile into localPath under the local base, making missing local directories; 1
    // or 0 (the local file is left as it was).
    int DownLoadFile(const char* localPath, const char* remoteFile);
    // Downloads the remote file named as the last piece of path into path.
    int DownLoadFile(const char* path);
    // Downloads the remote file at pszPath into the same path under the current directory, in
    // chunks; 1 or 0.
    int DownLoadFile2(const char* pszPath);
    // Uploads localPath to remotePath, making missing remote directories under the login directory;
    // 1 or 0 (a missing local file never truncates the remote one).
    int UploadFile(const char* localPath, const char* remotePath);
    // Uploads path to the remote file named as its last piece.
    int UploadFile(const char* path);
    // Uploads localPath to remotePath in chunks, keeping the progress text; 1 or 0.
    int UploadFile2(const char* localPath, const char* remotePath);
    // As UploadFile2(path, last piece of path).
    int UploadFile2(const char* path);
    // Whether remotePath exists on the server: 1 or 0 (connecting first unless
    // FTP_FLAG_STAY_CONNECTED).
    int CheckFile(const char* remotePath);
    // Deletes remotePath on the server; 1 or 0.
    int DeleteFile(const char* remotePath);
    // Makes every missing local directory of localDir; 1, or 0 for a path or name too long (nothing
    // made) or a failure.
    int CheckDirectory(const char* localDir);
    // Makes every missing remote directory of remoteDir through the connection hConnect; 1 or 0.
    int CheckRemoteDir(void* hConnect, const char* remoteDir);
    // Turns backslashes into slashes in the first length characters of text, up to a line feed.
    void ConvertInternetDir(char* text, int length);

    // For derived classes: does nothing here, and no transfer calls it.
    virtual void OnDownLoad();
    // For derived classes: does nothing here, and no transfer calls it.
    virtual void OnUpLoad();

    // The FTP_FLAG_ bits.
    unsigned getFlags() const { return m_nFlags; }
    // Replaces the FTP_FLAG_ bits.
    void setFlags(unsigned flags) { m_nFlags = flags; }
    // Sets FTP_FLAG_ bits.
    void addFlags(unsigned flags) { m_nFlags |= flags; }
    // Clears FTP_FLAG_ bits.
    void removeFlags(unsigned flags) { m_nFlags &= ~flags; }
    // The server address.
    char* getAddress() { return m_szAddress; }
    // Replaces the server address; one longer than 63 characters is refused with a log line.
    void setAddress(const char* address);
    // The server port.
    unsigned short getPort() const { return m_nPort; }
    // Replaces the server port.
    void setPort(unsigned short port) { m_nPort = port; }
    // The user name.
    char* getUserID() { return m_szUserID; }
    // Replaces the user name; one longer than 31 characters is refused with a log line.
    void setUserID(const char* userID);
    // The password.
    char* getUserPass() { return m_szUserPass; }
    // Replaces the password; one longer than 31 characters is refused with a log line.
    void setUserPass(const char* userPass);
    // The progress text of the chunked transfers: the path and the bytes moved.
    char* getLog() { return m_szLog; }
    // The longest a call that waits on the server may take in all, in ms (0, the default: no limit
    // of its own). A call past it fails with k7Net::GetLastError() 12002 (ERROR_INTERNET_TIMEOUT);
    // a transfer cut by it leaves the local file as a failed transfer does. Takes effect from the
    // next call (the login included).
    void setTimeLimit(unsigned milliseconds) { m_nTimeLimit = milliseconds; }
    // The time limit of each call in ms (0: none).
    unsigned getTimeLimit() const { return m_nTimeLimit; }

protected:
    void* m_hInternet;  // session handle; null when closed
    void* m_hFtp;       // connection handle; null when closed
    uint32_t m_nFlags;  // FTP_FLAG_ bits
    char m_szAddress[kAddressSize];  // the server
    uint16_t m_nPort;  // its port
    char m_szUserID[kUserSize];  // user name
    char m_szUserPass[kUserSize];  // password (never logged)
    char m_szLog[kLogSize];  // what getLog gives
    uint32_t m_nTransferSize;  // not used by the class (kept for derived classes)
    int32_t m_nLocalBaseDirLen;  // length of m_szLocalBaseDir
    char m_szLocalBaseDir[kPathSize];  // the current directory at Create
    char m_szRemoteBaseDir[kPathSize];  // the server's working directory at Create (FTP_FLAG_GET_REMOTE_DIR)

private:
    class CallClock;
    uint32_t m_nTimeLimit = 0;  // setTimeLimit's ms; 0: none
    uint32_t m_nCallStart = 0;  // tick at which the outermost running call began
    int32_t m_nCallDepth = 0;   // calls running (a call made by another counts in its time)
    uint32_t TimeLeft() const;
    void BoundConnection(void* hConnect);
    void CopyServerData(const k7NetworkFTP& other);
    void CloseHandles();
    int ReadChunks(void* remote, k7FileStream& local, const char* logPath);
    int WriteChunks(k7FileStream& local, void* remote, const char* logPath);
};
