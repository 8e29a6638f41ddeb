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
    static constexpr int kBufferSize = 8912;  // bytes of the largest frame
    static constexpr int kHeaderSize = 4;  // size word and protocol identifier
    static constexpr int kMaxDataSize = kBufferSize - kHeaderSize;  // 8908
    static constexpr uint16_t kScrambledFlag = 0x8000;  // the size word's bit of a scrambled frame
    static constexpr uint16_t kSizeMask = 0x7FFF;  // the size word's data-field length

    // An empty frame: protocol 0, no data.
    k7NetworkPacket();
    // An empty frame of protocol.
    explicit k7NetworkPacket(uint16_t protocol);
    // A full, independent copy: frame and cursors.
    k7NetworkPacket(const k7NetworkPacket& other);
    // Takes a full copy of other's frame and cursors.
    k7NetworkPacket& operator=(const k7NetworkPacket& other);
    ~k7NetworkPacket() override;

    K7_DECLARE_FACTORY(k7NetworkPacket)

    // Empties the frame (protocol 0, no data) and puts both cursors at the start of the data field.
    void Clear();
    // Writes the protocol identifier.
    void SetProtocol(uint16_t protocol);
    // The protocol identifier as it stands in the frame (scrambled in a scrambled frame).
    uint16_t GetProtocolID() const;
    // The data-field length the size word announces, without the scramble flag.
    uint16_t GetDataFieldSize() const;
    // The frame length the size word announces, header included: the bytes to send.
    int GetPacketSize() const;
    // Bytes written into the data field, or the length of the frame loaded by CopyToBuffer.
    int GetReceivedSize() const { return m_nReceivedSize; }
    // The whole frame, size word first.
    const char* GetPacketBuffer() const { return m_PacketBuffer; }
    // The data field.
    const char* GetFieldBuffer() const { return m_pFieldBuffer; }

    // Appends length bytes at the write cursor and updates the size word; does nothing when they do
    // not fit in the data field.
    void WriteData(const void* source, uint16_t length);
    // Copies length bytes from the read cursor and moves it on; does nothing when fewer remain in
    // the buffer.
    void ReadData(void* destination, int length);
    // Loads a received frame: length bytes from source + offset become the frame (its header
    // included); the cursors go to the start of the data field. Does nothing when length is over
    // kBufferSize (8912 bytes, the largest frame).
    void CopyToBuffer(const char* source, int length, int offset);
    // Scrambles the protocol identifier and the data field with key and sets the scramble flag; a
    // scrambled frame stays as it is.
    void Encript(uint32_t key);
    // Descrambles a scrambled frame with key and clears the flag: 1, or 0 for a frame not scrambled
    // or announcing more than 8908 bytes.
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
