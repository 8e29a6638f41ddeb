// k7NetworkFTP: moves files between the local disk and an FTP server (passive mode, binary).
//
// Create keeps the server's address, port, user and password and two base directories: the
// process's current directory (local side) and, on request, the server's working directory
// (remote side). Downloads and uploads go by path; missing local and remote directories along a
// path are created on the way. DownLoadFile lets the internet layer copy the file in one call;
// DownLoadFile2, UploadFile2 (and UploadFile, which uses it) move it in 1024-byte chunks through
// a k7FileStream and keep a progress text (getLog). Every call runs to completion on the caller's
// thread; one thread at a time. The transfers change the process's current directory, which all
// threads share.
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
    static constexpr int kAddressSize = 64;
    static constexpr int kUserSize = 32;
    static constexpr int kLogSize = 256;
    static constexpr int kPathSize = 260;  // paths built by the class: at most 259 characters
    static constexpr int kNameSize = 64;   // one directory name: at most 63 characters
    static constexpr int kChunkSize = 1024;

    k7NetworkFTP();
    k7NetworkFTP(const k7NetworkFTP& other);
    k7NetworkFTP& operator=(const k7NetworkFTP& other);
    ~k7NetworkFTP() override;

    K7_DECLARE_FACTORY(k7NetworkFTP)

    int Create(const char* address, int port, const char* userID, const char* userPass, unsigned flags);
    int Connect();
    int DisConnect();

    int DownLoadFile(const char* localPath, const char* remoteFile);
    int DownLoadFile(const char* path);
    int DownLoadFile2(const char* pszPath);
    int UploadFile(const char* localPath, const char* remotePath);
    int UploadFile(const char* path);
    int UploadFile2(const char* localPath, const char* remotePath);
    int UploadFile2(const char* path);
    int CheckFile(const char* remotePath);
    int DeleteFile(const char* remotePath);
    int CheckDirectory(const char* localDir);
    int CheckRemoteDir(void* hConnect, const char* remoteDir);
    void ConvertInternetDir(char* text, int length);

    virtual void OnDownLoad();
    virtual void OnUpLoad();

    unsigned getFlags() const { return m_nFlags; }
    void setFlags(unsigned flags) { m_nFlags = flags; }
    void addFlags(unsigned flags) { m_nFlags |= flags; }
    void removeFlags(unsigned flags) { m_nFlags &= ~flags; }
    char* getAddress() { return m_szAddress; }
    void setAddress(const char* address);
    unsigned short getPort() const { return m_nPort; }
    void setPort(unsigned short port) { m_nPort = port; }
    char* getUserID() { return m_szUserID; }
    void setUserID(const char* userID);
    char* getUserPass() { return m_szUserPass; }
    void setUserPass(const char* userPass);
    char* getLog() { return m_szLog; }

protected:
    void* m_hInternet;  // session handle; null when closed
    void* m_hFtp;       // connection handle; null when closed
    uint32_t m_nFlags;
    char m_szAddress[kAddressSize];
    uint16_t m_nPort;
    char m_szUserID[kUserSize];
    char m_szUserPass[kUserSize];
    char m_szLog[kLogSize];
    uint32_t m_nTransferSize;
    int32_t m_nLocalBaseDirLen;
    char m_szLocalBaseDir[kPathSize];
    char m_szRemoteBaseDir[kPathSize];

private:
    void CopyServerData(const k7NetworkFTP& other);
    void CloseHandles();
    int ReadChunks(void* remote, k7FileStream& local, const char* logPath);
    int WriteChunks(k7FileStream& local, void* remote, const char* logPath);
};
