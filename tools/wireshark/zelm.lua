-- Wireshark dissector for ZELM packets, as vldaemon --capture and
-- zelmctl monitor --pcap write them: pcapng with link type USER0 (147), one
-- packet per record, the bytes as on the wire.
--
-- A packet is "%06d" (the length of the rest), then "destination source
-- category body" separated by single spaces, then 0 to 3 NUL bytes that make
-- the whole a multiple of four. Inside a stream, DATA bodies are runs of
-- records, each "%06d" and that many bytes.
--
-- Use: wireshark -X lua_script:zelm.lua capture.pcapng, or copy the file to
-- ~/.local/lib/wireshark/plugins/. Packets that break these rules are
-- flagged (Analyze > Expert Information, or the filter "zelm.malformed").

local zelm = Proto("zelm", "ZELM message packet")

local categories = {
    "STATUS?", "STATUS", "KILL", "ACCEPT", "REJECT", "INTR", "CMD", "DONE", "BEGIN", "END",
    "DATA", "ERROR", "SRVR_ERR", "ACK", "INVOKE", "INVOKER", "INVOKERE", "INVOKERN", "NAK",
    "QUERY?", "QUERY", "ENABLE", "DISABLE", "NOTIFY", "ASYNC_ENABLE", "ASYNC_DISABLE", "PING",
    "STDERR", "FACK", "FNAK", "FOPEN", "FCLOSE", "FREAD", "FWRITE", "FREWIND", "FUNLINK",
    "QUERYP?", "QUERYP", "ATTACH", "DETACH", "AACK", "ANAK", "DACK", "DNAK", "EACK", "ENAK",
    "EDONE", "EERROR", "BROADCAST", "FSTAT", "CMD_ACKSENT", "BEGIN_ACKSENT", "END_ACKSENT",
    "INVOKE_EX", "FEOF", "FSEEK", "FTELL",
}
local codes = {}
for code, word in ipairs(categories) do codes[word] = code end

local f = {
    length = ProtoField.uint32("zelm.length", "Length field", base.DEC),
    dest = ProtoField.string("zelm.dest", "Destination"),
    src = ProtoField.string("zelm.src", "Source"),
    category = ProtoField.string("zelm.category", "Category"),
    code = ProtoField.uint8("zelm.category_code", "Category code", base.DEC),
    body = ProtoField.string("zelm.body", "Body"),
    body_bytes = ProtoField.bytes("zelm.body_bytes", "Body bytes"),
    records = ProtoField.uint32("zelm.records", "Packed records", base.DEC),
    record = ProtoField.bytes("zelm.record", "Record"),
    record_length = ProtoField.uint32("zelm.record.length", "Record length", base.DEC),
    record_data = ProtoField.string("zelm.record.data", "Record data"),
    padding = ProtoField.bytes("zelm.padding", "Padding"),
}
zelm.fields = { f.length, f.dest, f.src, f.category, f.code, f.body, f.body_bytes, f.records,
                f.record, f.record_length, f.record_data, f.padding }

local malformed = ProtoExpert.new("zelm.malformed", "Malformed ZELM packet",
                                  expert.group.MALFORMED, expert.severity.ERROR)
zelm.experts = { malformed }

local function is_digits(s)
    return s:match("^%d+$") ~= nil
end

-- The records of a packed DATA body, or nil when the body is not a run of
-- records that fills it exactly.
local function packed_records(body)
    local records, at = {}, 1
    while at <= #body do
        local digits = body:sub(at, at + 5)
        if #digits < 6 or not is_digits(digits) then return nil end
        local n = tonumber(digits)
        if at + 5 + n > #body then return nil end
        records[#records + 1] = { at = at, length = n }
        at = at + 6 + n
    end
    if #records == 0 then return nil end
    return records
end

local function printable(s, limit)
    local cut = #s > limit
    s = s:sub(1, limit):gsub("[^\32-\126]", ".")
    return cut and s .. "..." or s
end

function zelm.dissector(tvb, pinfo, tree)
    pinfo.cols.protocol = "ZELM"
    local size = tvb:len()
    local subtree = tree:add(zelm, tvb(), "ZELM packet")
    local function flag(range, text)
        subtree:add_proto_expert_info(malformed, text)
        pinfo.cols.info:append(" [malformed: " .. text .. "]")
    end
    if size < 6 then
        pinfo.cols.info = "too short"
        flag(tvb(), "shorter than the length field")
        return size
    end
    local digits = tvb(0, 6):string()
    if not is_digits(digits) then
        pinfo.cols.info = "bad length"
        subtree:add(tvb(0, 6), "Length field: " .. printable(digits, 6))
        flag(tvb(0, 6), "the length field is not six digits")
        return size
    end
    local length = tonumber(digits)
    subtree:add(f.length, tvb(0, 6), length)
    -- A monitor's copy of a large packet holds only its start.
    local whole = tvb:reported_len()
    if length ~= whole - 6 then
        flag(tvb(0, 6), string.format("the length field says %d, the packet has %d bytes after it",
                                      length, whole - 6))
    end
    if whole % 4 ~= 0 then
        flag(tvb(), "the packet is not padded to a multiple of four bytes")
    end

    -- Trailing NULs, at most three, are the padding.
    local rest = tvb(6):bytes():raw()
    local pad = 0
    while pad < 3 and pad < #rest and rest:byte(#rest - pad) == 0 do pad = pad + 1 end
    local text = rest:sub(1, #rest - pad)

    local words, at = {}, 1
    for i = 1, 3 do
        local space = text:find(" ", at, true)
        if i == 3 and not space then space = #text + 1 end
        if not space then break end
        words[i] = { at = at, word = text:sub(at, space - 1) }
        at = space + 1
    end
    if #words < 3 or words[1].word == "" or words[2].word == "" or words[3].word == "" then
        pinfo.cols.info = "no header"
        flag(tvb(6), "fewer than three header words")
        return size
    end
    local dest, src, cat = words[1], words[2], words[3]
    subtree:add(f.dest, tvb(5 + dest.at, #dest.word))
    subtree:add(f.src, tvb(5 + src.at, #src.word))
    local cat_range = tvb(5 + cat.at, #cat.word)
    subtree:add(f.category, cat_range)
    local code = codes[cat.word]
    if code then
        subtree:add(f.code, cat_range, code)
    else
        flag(cat_range, "unknown category " .. printable(cat.word, 32))
    end
    pinfo.cols.src = src.word
    pinfo.cols.dst = dest.word
    local info = src.word .. " -> " .. dest.word .. " " .. cat.word

    local body = text:sub(at)
    if #body > 0 then
        local body_range = tvb(5 + at, #body)
        local records = cat.word == "DATA" and packed_records(body) or nil
        if records then
            local rt = subtree:add(f.records, body_range, #records)
            for _, r in ipairs(records) do
                local item = rt:add(f.record, tvb(5 + at + r.at - 1, 6 + r.length))
                item:add(f.record_length, tvb(5 + at + r.at - 1, 6), r.length)
                if r.length > 0 then
                    item:add(f.record_data, tvb(5 + at + r.at + 5, r.length))
                end
            end
            info = info .. string.format(" (%d records)", #records)
        else
            subtree:add(f.body, body_range)
            if body:find("[^\9\10\13\32-\126]") then subtree:add(f.body_bytes, body_range) end
            info = info .. " " .. printable(body, 60)
        end
    end
    if pad > 0 then
        subtree:add(f.padding, tvb(size - pad, pad))
    end
    pinfo.cols.info = info
    return size
end

DissectorTable.get("wtap_encap"):add(wtap_encaps.USER0, zelm)
