// k7NetworkPacket: one framed message in a fixed buffer, built and read through two cursors.
//
// Wire format (little-endian): size word (bits 0-14 the data-field length n, 0..8908; bit 15 set
// when scrambled), protocol identifier, n bytes of data. The whole frame lives inside the object,
// so building, sending and receiving a packet allocates nothing. A sender writes GetPacketSize()
// bytes from GetPacketBuffer(). No operation logs; one that does not fit does nothing.
// A copy is full and independent. One thread at a time.
#pragma once
#include "k7NetworkExport.h"

class K7NET_API k7NetworkPacket : public k7ElementBase {
public:
    static constexpr int kBufferSize = 8912;
    static constexpr int kHeaderSize = 4;
    static constexpr int kMaxDataSize = kBufferSize - kHeaderSize;  // 8908
    static constexpr uint16_t kScrambledFlag = 0x8000;
    static constexpr uint16_t kSizeMask = 0x7FFF;

    k7NetworkPacket();
    explicit k7NetworkPacket(uint16_t protocol);
    k7NetworkPacket(const k7NetworkPacket& other);
    k7NetworkPacket& operator=(const k7NetworkPacket& other);
    ~k7NetworkPacket() override;

    K7_DECLARE_FACTORY(k7NetworkPacket)

    void Clear();
    void SetProtocol(uint16_t protocol);
    uint16_t GetProtocolID() const;
    uint16_t GetDataFieldSize() const;
    int GetPacketSize() const;
    int GetReceivedSize() const { return m_nReceivedSize; }
    const char* GetPacketBuffer() const { return m_PacketBuffer; }
    const char* GetFieldBuffer() const { return m_pFieldBuffer; }

    void WriteData(const void* source, uint16_t length);
    void ReadData(void* destination, int length);
    void CopyToBuffer(const char* source, int length, int offset);
    void Encript(uint32_t key);
    int Decript(uint32_t key);

    // Frame length (header included) that a size word announces, whatever its scramble flag.
    static int FrameSizeOf(const void* sizeWord);

private:
    uint16_t SizeWord() const;
    void SetSizeWord(uint16_t value);
    void PointIntoOwnBuffer(int readOffset, int writeOffset);
    void MarkWritten(int end) { m_nDirty = end > m_nDirty ? end : m_nDirty; }

    uint16_t* m_pSize;
    uint16_t* m_pProtocol;
    char m_PacketBuffer[kBufferSize];
    char* m_pFieldBuffer;
    char* m_pReadPos;
    char* m_pWritePos;
    char* m_pEnd;
    int m_nReceivedSize;
    // Every byte of the buffer from here on is zero: Clear and a load clear only what was used,
    // not the whole buffer for each message.
    int m_nDirty = kBufferSize;
};
