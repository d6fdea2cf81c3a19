-- A hub rule that refuses every nick, as a rule on a nick's prefix refuses one that lacks
-- it: $ValidateDenide, then the hub closes the connection. Put into a hub's scripts
-- folder before ptokax.sh starts it.
function ValidateNickArrival(user, data)
  Core.SendToUser(user, "$ValidateDenide " .. user.sNick .. "|")
  Core.Disconnect(user)
  return true
end
