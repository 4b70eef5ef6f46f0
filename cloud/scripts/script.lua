-- Example control script, run by velad's control timer (velad -t <seconds>)
-- while no MQTT session exists, with the payload "velad-control start".
-- It starts the session with the settings kept in /tmp/etc/velad/init.json,
-- for example:
--   {"addr":"broker.example","port":8883,"cid":"gw-0001","topic":"cmd/gw-0001"}
-- It returns nothing, so no answer is published.

local settings = "/tmp/etc/velad/init.json"

function service_call(request)
	if request ~= "velad-control start" then
		return nil
	end
	local f = io.open(settings, "r")
	if not f then
		return nil
	end
	f:close()
	-- The file's text reaches ubus as one argument; the shell does not
	-- parse the substituted text again.
	os.execute('ubus call velad init "$(cat ' .. settings .. ')" >/dev/null 2>&1')
	return nil
end
