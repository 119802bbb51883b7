-- Wireshark dissector for the MMR AV data connection: the TCP connection a thin client
-- opens to the server's AV port, on which the server sends one packet per media sample,
-- end of flush and end of stream. Each packet is a 36-byte little-endian header
--   int32 type, int32 times valid, int32 sync point, int32 discontinuity,
--   int64 start, int64 stop (100-ns units), int32 payload length
-- followed by the payload. Nothing flows from client to server.
--
-- Use: wireshark -X lua_script:tools/wireshark/mmr.lua capture.pcap
--      tshark -X lua_script:tools/wireshark/mmr.lua -o mmr.port:9428 -r capture.pcap
-- or copy the file into the personal Lua plugins folder (Help > About > Folders).
--
-- Packets that span TCP segments are reassembled (the TCP preference "Allow subdissectors
-- to reassemble TCP streams", on by default, must stay on). The command records of the
-- channel are not seen here: the reference client's JSON log has them.

local mmr = Proto("mmr", "MMR AV data")

local HEADER_SIZE = 36
-- Largest payload taken as a header's length; what the reference client accepts too. A
-- larger or negative length means the stream is not (or no longer) aligned on a header.
local MAX_PAYLOAD = 64 * 1024 * 1024
local DEFAULT_PORT = 9427

local TYPE_NAMES = {
    [0] = "AUDIO_SAMPLE",
    [1] = "VIDEO_SAMPLE",
    [2] = "AUDIO_END_FLUSH",
    [3] = "VIDEO_END_FLUSH",
    [4] = "END_OF_STREAM",
}
local VIDEO_SAMPLE = 1

local JPEG_AUTO, JPEG_ALWAYS, JPEG_NEVER = 1, 2, 3

local f = {
    packet = ProtoField.none("mmr.packet", "AV packet"),
    type = ProtoField.int32("mmr.type", "Packet type", base.DEC, TYPE_NAMES),
    times_valid = ProtoField.int32("mmr.times_valid", "Times valid", base.DEC),
    sync_point = ProtoField.int32("mmr.sync_point", "Sync point", base.DEC),
    discontinuity = ProtoField.int32("mmr.discontinuity", "Discontinuity", base.DEC),
    start = ProtoField.int64("mmr.start", "Start time (100 ns)", base.DEC),
    stop = ProtoField.int64("mmr.stop", "Stop time (100 ns)", base.DEC),
    start_s = ProtoField.double("mmr.start_s", "Start time (s)"),
    stop_s = ProtoField.double("mmr.stop_s", "Stop time (s)"),
    length = ProtoField.int32("mmr.length", "Payload length", base.DEC),
    payload = ProtoField.bytes("mmr.payload", "Payload"),
    jpeg = ProtoField.bool("mmr.jpeg", "Payload shown as JPEG"),
}
mmr.fields = f

local ef = {
    bad_header = ProtoExpert.new("mmr.bad_header", "Not an AV packet header",
        expert.group.MALFORMED, expert.severity.ERROR),
    bad_control = ProtoExpert.new("mmr.bad_control",
        "Control packet with a non-zero field (all but the type must be 0)",
        expert.group.PROTOCOL, expert.severity.WARN),
    bad_flag = ProtoExpert.new("mmr.bad_flag", "Flag is neither 0 nor 1",
        expert.group.PROTOCOL, expert.severity.WARN),
    times_not_valid = ProtoExpert.new("mmr.times_not_valid",
        "Times are not valid but start or stop is not 0",
        expert.group.PROTOCOL, expert.severity.WARN),
    bad_jpeg = ProtoExpert.new("mmr.bad_jpeg", "JPEG frame is malformed",
        expert.group.MALFORMED, expert.severity.WARN),
}
mmr.experts = { ef.bad_header, ef.bad_control, ef.bad_flag, ef.times_not_valid, ef.bad_jpeg }

mmr.prefs.port = Pref.uint("AV data port", DEFAULT_PORT,
    "TCP port of the server's AV listening socket (the registry's portnumber; 9427 by default)")
mmr.prefs.jpeg = Pref.enum("Video payload as JPEG", JPEG_AUTO,
    "Which VIDEO_SAMPLE payloads are shown as JPEG images: auto, those that start with a " ..
    "JPEG start-of-image marker (FF D8 FF); always; never. The subtype of a stream " ..
    "(MEDIASUBTYPE_MMRJPEG for the frames the server compresses) travels on the command " ..
    "channel, not on this connection.",
    { { 1, "auto", JPEG_AUTO }, { 2, "always", JPEG_ALWAYS }, { 3, "never", JPEG_NEVER } },
    false)

local jfif = Dissector.get("image-jfif")
local tcp_port = DissectorTable.get("tcp.port")
local registered_port = 0

local function register_port()
    if registered_port ~= 0 then
        tcp_port:remove(registered_port, mmr)
    end
    registered_port = mmr.prefs.port
    if registered_port ~= 0 then
        tcp_port:add(registered_port, mmr)
    end
end

function mmr.prefs_changed()
    if mmr.prefs.port ~= registered_port then
        register_port()
    end
end

local function is_flag(v)
    return v == 0 or v == 1
end

local function seconds(t)
    return t:tonumber() / 1e7
end

local function shows_as_jpeg(payload_tvb)
    local mode = mmr.prefs.jpeg
    if jfif == nil or mode == JPEG_NEVER or payload_tvb:len() < 3 then
        return false
    end
    if mode == JPEG_ALWAYS then
        return true
    end
    return payload_tvb:range(0, 3):uint() == 0xFFD8FF
end

-- One whole packet at `offset`; returns its summary for the info column.
local function dissect_packet(tvb, pinfo, root, offset, length)
    local size = HEADER_SIZE + length
    local h = function(at, n) return tvb:range(offset + at, n) end
    local ptype = h(0, 4):le_int()
    local name = TYPE_NAMES[ptype]
    local valid, sync, disc = h(4, 4):le_int(), h(8, 4):le_int(), h(12, 4):le_int()
    local start, stop = h(16, 8):le_int64(), h(24, 8):le_int64()

    local tree = root:add(f.packet, tvb:range(offset, size))
    tree:append_text(string.format(": %s, %d bytes", name, length))
    tree:add_le(f.type, h(0, 4))
    local flag_items = {
        tree:add_le(f.times_valid, h(4, 4)),
        tree:add_le(f.sync_point, h(8, 4)),
        tree:add_le(f.discontinuity, h(12, 4)),
    }
    local start_item = tree:add_le(f.start, h(16, 8))
    start_item:append_text(string.format(" (%.7f s)", seconds(start)))
    tree:add(f.start_s, h(16, 8), seconds(start)):set_generated()
    local stop_item = tree:add_le(f.stop, h(24, 8))
    stop_item:append_text(string.format(" (%.7f s)", seconds(stop)))
    tree:add(f.stop_s, h(24, 8), seconds(stop)):set_generated()
    tree:add_le(f.length, h(32, 4))

    local summary = name
    if ptype <= VIDEO_SAMPLE then
        for i, v in ipairs({ valid, sync, disc }) do
            if not is_flag(v) then
                flag_items[i]:add_proto_expert_info(ef.bad_flag)
            end
        end
        if valid == 0 and (start ~= Int64(0) or stop ~= Int64(0)) then
            start_item:add_proto_expert_info(ef.times_not_valid)
        end
        local marks = {}
        if sync == 1 then marks[#marks + 1] = "sync" end
        if disc == 1 then marks[#marks + 1] = "discontinuity" end
        if valid == 1 then
            summary = summary .. string.format(" %.3f-%.3f s", seconds(start), seconds(stop))
        end
        if #marks > 0 then
            summary = summary .. " [" .. table.concat(marks, ", ") .. "]"
        end
        summary = summary .. " len=" .. length
    elseif valid ~= 0 or sync ~= 0 or disc ~= 0 or start ~= Int64(0) or stop ~= Int64(0)
        or length ~= 0 then
        tree:add_proto_expert_info(ef.bad_control)
    end

    if length > 0 then
        local range = tvb:range(offset + HEADER_SIZE, length)
        local item = tree:add(f.payload, range)
        if ptype == VIDEO_SAMPLE and shows_as_jpeg(range:tvb()) then
            tree:add(f.jpeg, true):set_generated()
            -- A broken frame throws out of the JFIF dissector; the packets after it in
            -- this segment must still be decoded.
            local ok, err = pcall(function() jfif:call(range:tvb(), pinfo, item) end)
            if not ok then
                item:add_proto_expert_info(ef.bad_jpeg, "JPEG frame is malformed: " .. tostring(err))
            end
        end
    end
    return summary
end

function mmr.dissector(tvb, pinfo, root)
    local total = tvb:len()
    local offset = 0
    local summaries = {}
    local tree = root:add(mmr, tvb:range(0, total))

    while offset < total do
        local left = total - offset
        if left < HEADER_SIZE then
            pinfo.desegment_offset = offset
            pinfo.desegment_len = DESEGMENT_ONE_MORE_SEGMENT
            break
        end
        local ptype = tvb:range(offset, 4):le_int()
        local length = tvb:range(offset + 32, 4):le_int()
        if TYPE_NAMES[ptype] == nil or length < 0 or length > MAX_PAYLOAD then
            -- No way to find the next header: the rest of this segment is undecodable.
            tree:add_proto_expert_info(ef.bad_header, string.format(
                "Not an AV packet header at offset %d (type %d, length %d): the capture " ..
                "may have started inside a packet", offset, ptype, length))
            summaries[#summaries + 1] = "not an AV packet header"
            offset = total
            break
        end
        if left < HEADER_SIZE + length then
            pinfo.desegment_offset = offset
            pinfo.desegment_len = HEADER_SIZE + length - left
            break
        end
        summaries[#summaries + 1] = dissect_packet(tvb, pinfo, tree, offset, length)
        offset = offset + HEADER_SIZE + length
    end

    if #summaries == 0 then
        -- Only the start of a packet: TCP keeps it for the segments that follow.
        pinfo.cols.protocol = "MMR"
        pinfo.cols.info = "[AV packet continues in a later segment]"
        return total
    end
    pinfo.cols.protocol = "MMR"
    pinfo.cols.info = table.concat(summaries, "; ")
    return total
end

register_port()
