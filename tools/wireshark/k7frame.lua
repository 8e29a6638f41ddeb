-- Wireshark dissector for the k7NetworkDx frame over TCP.
--
-- A frame is a little-endian size word (bits 0-14: data length n, 0 to 8908; bit 15: the
-- protocol identifier and data are scrambled), a little-endian 16-bit protocol identifier and n
-- bytes of data. Frames follow each other with nothing between them; a frame cut across TCP
-- segments is reassembled, and one segment may carry several frames.
--
-- Install: copy this file into Wireshark's Lua plugin folder (Help > About > Folders, "Personal
-- Lua Plugins"), or run `tshark -X lua_script:k7frame.lua`. Then either set the port under
-- Preferences > Protocols > K7FRAME (tshark: -o k7frame.port:7000) or pick K7FRAME with
-- "Decode As" (tshark: -d tcp.port==7000,k7frame). With the scramble key set, scrambled frames
-- are also shown descrambled (tshark: -o k7frame.key:0x1234). Frames inside TLS: give Wireshark
-- the session keys (the library writes them where SSLKEYLOGFILE names; Preferences > Protocols >
-- TLS > (Pre)-Master-Secret log filename, tshark: -o tls.keylog_file:FILE) and the server's port
-- as the TLS port (tshark: -o k7frame.tls_port:7000, or "Decode As" -d tls.port==7000,k7frame).

local k7frame = Proto("k7frame", "k7NetworkDx frame")

local kHeaderSize = 4
local kMaxDataSize = 8908

local fields = k7frame.fields
fields.size_word = ProtoField.uint16("k7frame.size_word", "Size word", base.HEX)
fields.length = ProtoField.uint16("k7frame.length", "Data length", base.DEC, nil, 0x7FFF)
fields.scrambled = ProtoField.bool("k7frame.scrambled", "Scrambled", 16, nil, 0x8000)
fields.protocol = ProtoField.uint16("k7frame.protocol", "Protocol identifier", base.DEC)
fields.data = ProtoField.bytes("k7frame.data", "Data")
fields.plain_protocol = ProtoField.uint16("k7frame.descrambled.protocol", "Descrambled protocol identifier", base.DEC)
fields.plain_data = ProtoField.bytes("k7frame.descrambled.data", "Descrambled data")

local over_long = ProtoExpert.new("k7frame.over_long", "Size word announces more than 8908 data bytes: not a k7 frame stream",
    expert.group.MALFORMED, expert.severity.ERROR)
local still_scrambled = ProtoExpert.new("k7frame.still_scrambled", "Scrambled: set the scramble key preference to read it",
    expert.group.SECURITY, expert.severity.NOTE)
k7frame.experts = { over_long, still_scrambled }

k7frame.prefs.port = Pref.uint("TCP port", 0, "TCP port of the k7 server (0: none; \"Decode As\" works too)")
k7frame.prefs.tls_port = Pref.uint("TLS port", 0, "TCP port of a k7 server speaking TLS (0: none; \"Decode As\" works too)")
k7frame.prefs.key = Pref.string("Scramble key", "", "32-bit key of scrambled frames, decimal or 0x hex (empty: show them as sent)")

-- The scrambler, as the library's base library does it: byte i is mapped through
-- f(b) = h^-1(h(b) + c), h(b) = rotl8(b xor m, r), with m, r, c from a xorshift stream seeded by the key.
local band, bor, bxor = bit32.band, bit32.bor, bit32.bxor
local lshift, rshift = bit32.lshift, bit32.rshift

local function mul32(a, b) -- (a * b) mod 2^32 without losing bits in a double
    local low, high = a % 65536, math.floor(a / 65536)
    return ((high * b) % 65536 * 65536 + low * b) % 4294967296
end

local function rotl8(v, r) return band(bor(lshift(v, r), rshift(v, (8 - r) % 8)), 0xFF) end
local function rotr8(v, r) return band(bor(rshift(v, r), lshift(v, (8 - r) % 8)), 0xFF) end

local function descramble(bytes, key) -- bytes: ByteArray, changed in place
    local state = bor(mul32(bxor(key, 0x6A09E667), 0x9E3779B1), 1)
    for i = 0, bytes:len() - 1 do
        state = bxor(state, lshift(state, 13))
        state = bxor(state, rshift(state, 17))
        state = bxor(state, lshift(state, 5))
        local mask, rotate, shift = band(state, 0xFF), band(rshift(state, 8), 7), band(bor(rshift(state, 16), 1), 0xFF)
        local h = rotl8(bxor(bytes:get_index(i), mask), rotate)
        bytes:set_index(i, bxor(rotr8((h - shift) % 256, rotate), mask))
    end
end

local function scramble_key()
    local key = tonumber(k7frame.prefs.key)
    if key and key >= 0 and key <= 0xFFFFFFFF and key == math.floor(key) then return key end
    return nil
end

-- Length of the frame at offset; an over-long size word takes the rest of the segment, which
-- the frame dissector then marks as malformed.
local function frame_length(tvb, pinfo, offset)
    local n = band(tvb(offset, 2):le_uint(), 0x7FFF)
    if n > kMaxDataSize then return tvb:len() - offset end
    return n + kHeaderSize
end

local function dissect_frame(tvb, pinfo, tree)
    local word = tvb(0, 2):le_uint()
    local n, scrambled = band(word, 0x7FFF), band(word, 0x8000) ~= 0
    local item = tree:add(k7frame, tvb(), "k7 frame")
    item:add_le(fields.size_word, tvb(0, 2))
    item:add_le(fields.length, tvb(0, 2))
    item:add_le(fields.scrambled, tvb(0, 2))
    pinfo.cols.protocol = "K7FRAME"
    if n > kMaxDataSize then
        item:add_proto_expert_info(over_long)
        pinfo.cols.info:append(string.format(" [over-long size word 0x%04x]", word))
        return tvb:len()
    end
    if tvb:len() < kHeaderSize then return tvb:len() end
    item:add_le(fields.protocol, tvb(2, 2))
    if n > 0 then item:add(fields.data, tvb(kHeaderSize, n)) end
    local protocol = tvb(2, 2):le_uint()
    local key = scramble_key()
    if scrambled and key then
        local bytes = tvb(2, n + 2):bytes()
        descramble(bytes, key)
        local plain = bytes:tvb("Descrambled k7 frame")
        protocol = plain(0, 2):le_uint()
        local sub = item:add(plain(), string.format("Descrambled with key 0x%08x", key))
        sub:add_le(fields.plain_protocol, plain(0, 2))
        if n > 0 then sub:add(fields.plain_data, plain(2, n)) end
    elseif scrambled then
        item:add_proto_expert_info(still_scrambled)
    end
    item:append_text(string.format(", protocol %d, %d data bytes%s", protocol, n, scrambled and ", scrambled" or ""))
    pinfo.cols.info:append(string.format(" [proto %d, %d bytes%s]", protocol, n, scrambled and ", scrambled" or ""))
    return n + kHeaderSize
end

function k7frame.dissector(tvb, pinfo, tree)
    dissect_tcp_pdus(tvb, tree, 2, frame_length, dissect_frame, true)
    return tvb:len()
end

-- The frame over plain TCP and inside TLS (the TLS dissector hands over the decrypted stream).
local ports = {
    { table = DissectorTable.get("tcp.port"), pref = "port", registered = 0 },
    { table = DissectorTable.get("tls.port"), pref = "tls_port", registered = 0 },
}
for _, p in ipairs(ports) do p.table:add_for_decode_as(k7frame) end

function k7frame.prefs_changed()
    for _, p in ipairs(ports) do
        if p.registered ~= 0 then p.table:remove(p.registered, k7frame) end
        p.registered = k7frame.prefs[p.pref]
        if p.registered ~= 0 then p.table:add(p.registered, k7frame) end
    end
end
