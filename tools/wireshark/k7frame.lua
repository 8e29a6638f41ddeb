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
-- Frames inside WebSocket (browser players): set the WebSocket port (tshark: -o
-- k7frame.ws_port:7000; over TLS, with the key log, -o k7frame.wss_port:7443): the port is read
-- as HTTP, Wireshark's WebSocket dissector takes over after the upgrade and hands the payload of
-- each binary message to this one. A frame cut across messages is put back together (the field
-- k7frame.ws_messages tells in how many messages it came).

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
fields.ws_messages = ProtoField.uint32("k7frame.ws_messages", "WebSocket messages carrying the frame", base.DEC)

local over_long = ProtoExpert.new("k7frame.over_long", "Size word announces more than 8908 data bytes: not a k7 frame stream",
    expert.group.MALFORMED, expert.severity.ERROR)
local still_scrambled = ProtoExpert.new("k7frame.still_scrambled", "Scrambled: set the scramble key preference to read it",
    expert.group.SECURITY, expert.severity.NOTE)
k7frame.experts = { over_long, still_scrambled }

k7frame.prefs.port = Pref.uint("TCP port", 0, "TCP port of the k7 server (0: none; \"Decode As\" works too)")
k7frame.prefs.tls_port = Pref.uint("TLS port", 0, "TCP port of a k7 server speaking TLS (0: none; \"Decode As\" works too)")
k7frame.prefs.ws_port = Pref.uint("WebSocket port", 0, "TCP port of a k7 WebSocket listener, ws:// (0: none)")
k7frame.prefs.wss_port = Pref.uint("WebSocket TLS port", 0, "TCP port of a k7 WebSocket listener speaking TLS, wss:// (0: none)")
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
    return n + kHeaderSize, item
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
        return tvb:len(), item
    end
    if tvb:len() < kHeaderSize then return tvb:len(), item end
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
    return n + kHeaderSize, item
end

function k7frame.dissector(tvb, pinfo, tree)
    dissect_tcp_pdus(tvb, tree, 2, frame_length, dissect_frame, true)
    return tvb:len()
end

-- Inside WebSocket: each binary message's payload comes on its own, so the bytes of a frame cut
-- by a message's end wait (per direction of each connection) for the next message. The frames
-- each message completes are worked out on the first pass and kept by packet, in call order, for
-- the passes after it.
local ws_pending = {}  -- "src:port>dst:port" -> { bytes = ByteArray, messages = n } of a cut frame
local ws_found = {}    -- packet number -> list, one entry a call: list of { bytes, messages }
local ws_call = { number = -1, index = 0 }

local function ws_direction(pinfo)
    return tostring(pinfo.src) .. ":" .. pinfo.src_port .. ">" .. tostring(pinfo.dst) .. ":" .. pinfo.dst_port
end

-- The frames a message's payload completes, with the pending bytes before it; what is left
-- waits. An over-long size word takes the rest as one malformed frame, and nothing waits.
local function ws_take_frames(tvb, pinfo)
    local key = ws_direction(pinfo)
    local pending = ws_pending[key] or { bytes = ByteArray.new(), messages = 0 }
    local bytes = pending.bytes
    bytes:append(tvb:bytes())
    local messages = pending.messages + 1
    local frames, offset = {}, 0
    while bytes:len() - offset >= 2 do
        local n = bytes:get_index(offset) + band(bytes:get_index(offset + 1), 0x7F) * 256
        local size = n > kMaxDataSize and bytes:len() - offset or n + kHeaderSize
        if bytes:len() - offset < size then break end
        frames[#frames + 1] = { bytes = bytes:subset(offset, size), messages = messages }
        offset = offset + size
        messages = 1
    end
    if offset < bytes:len() then
        ws_pending[key] = { bytes = bytes:subset(offset, bytes:len() - offset), messages = offset == 0 and messages or 1 }
    else
        ws_pending[key] = nil
    end
    return frames
end

local function ws_frames(tvb, pinfo)
    if ws_call.number ~= pinfo.number then ws_call.number, ws_call.index = pinfo.number, 0 end
    ws_call.index = ws_call.index + 1
    local calls = ws_found[pinfo.number]
    if not pinfo.visited and (not calls or not calls[ws_call.index]) then
        calls = calls or {}
        calls[ws_call.index] = ws_take_frames(tvb, pinfo)
        ws_found[pinfo.number] = calls
    end
    return calls and calls[ws_call.index] or {}
end

local function dissect_ws_payload(tvb, pinfo, tree)
    for _, frame in ipairs(ws_frames(tvb, pinfo)) do
        local frame_tvb = frame.bytes:tvb("k7 frame")
        local _, item = dissect_frame(frame_tvb, pinfo, tree)
        item:add(fields.ws_messages, frame.messages):set_generated()
    end
    return tvb:len()
end

function k7frame.init()
    ws_pending, ws_found, ws_call = {}, {}, { number = -1, index = 0 }
end

-- The frame over plain TCP and inside TLS (the TLS dissector hands over the decrypted stream);
-- on a WebSocket port the stream is HTTP until the upgrade, then the WebSocket dissector's
-- binary payloads are ours.
local function http_handle(name) -- the HTTP dissector's handle for the table, by its 4.x name
    local found, handle = pcall(Dissector.get, name)
    if found and handle then return handle end
    return Dissector.get("http")
end
local ws_table = DissectorTable.get("ws.port")
local ws_dissector = Proto("k7frame_ws", "k7NetworkDx frames in WebSocket messages")
ws_dissector.dissector = dissect_ws_payload
local ports = {
    { table = DissectorTable.get("tcp.port"), pref = "port", handle = k7frame, registered = 0 },
    { table = DissectorTable.get("tls.port"), pref = "tls_port", handle = k7frame, registered = 0 },
    { table = DissectorTable.get("tcp.port"), pref = "ws_port", handle = http_handle("http-over-tcp"), registered = 0 },
    { table = DissectorTable.get("tls.port"), pref = "wss_port", handle = http_handle("http-over-tls"), registered = 0 },
    { table = ws_table, pref = "ws_port", handle = ws_dissector, registered = 0 },
    { table = ws_table, pref = "wss_port", handle = ws_dissector, registered = 0 },
}
DissectorTable.get("tcp.port"):add_for_decode_as(k7frame)
DissectorTable.get("tls.port"):add_for_decode_as(k7frame)

function k7frame.prefs_changed()
    for _, p in ipairs(ports) do
        if p.registered ~= 0 then p.table:remove(p.registered, p.handle) end
        p.registered = k7frame.prefs[p.pref]
        if p.registered ~= 0 then p.table:add(p.registered, p.handle) end
    end
end
