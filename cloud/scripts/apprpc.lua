-- Example command handler. The firmware ships its own "apprpc"; this one
-- answers every command with a small status object and echoes the request.
--
-- velad calls service_call with the JSON text of the command's "data" and
-- publishes the returned string, which must be JSON text, as the answer.

local function read_first_line(path)
	local f = io.open(path, "r")
	if not f then
		return nil
	end
	local line = f:read("*l")
	f:close()
	return line
end

local function json_string(s)
	s = s:gsub('[%c"\\]', function(c)
		return string.format("\\u%04x", c:byte())
	end)
	return '"' .. s .. '"'
end

function service_call(request)
	local host = read_first_line("/proc/sys/kernel/hostname") or "unknown"
	local uptime = (read_first_line("/proc/uptime") or "0"):match("^(%S+)")
	return string.format('{"result":"ok","host":%s,"uptime":%s,"request":%s}',
		json_string(host), tonumber(uptime) or 0, request)
end
