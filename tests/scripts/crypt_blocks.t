// decrypt of blocks made outside the runtime (by a standard AES-128-CBC and
// HMAC-MD5 tool, with the vector 00 01 .. 0F): the stored format is read
// exactly, and any change to it is refused with null.
string blocks[] = {"1SoX/t26aynYiDXBhV/ipgABAgMEBQYHCAkKCwwNDg8qHaWrLpnlbG7eQCsJFiYj", "jlHB4GF0sodQdJpPDTtECwABAgMEBQYHCAkKCwwNDg8=", "/mZlrMK+LGzKeSNcWO1k4wABAgMEBQYHCAkKCwwNDg/PthReOY3Y3nD1hrWlIu8y", "4NwaryiOgWRIbAdEupsB6wABAgMEBQYHCAkKCwwNDg/PthReOY3Y3nD1hrWlIu8yy3T2RsFT4Y9G9NrUbKrXgw==", "dIZDwNQWOXjm0rZf9UJeewABAgMEBQYHCAkKCwwNDg+E1IACGDyHxzdDy9vR0y03", "MaDwa2GwXpqgoYTjlezvPQABAgMEBQYHCAkKCwwNDg/Z+wgpu3D6CTTm/JA9vlqmLGg1rpeGs+y6Urt6nJqy7w==", "vc/DVlzTtc7eMPn2U5ymvAABAgMEBQYHCAkKCwwNDg9ihZSDn/6D/fSwvYnFZYnU"}
string passes[] = {"secret", "secret", "secret", "secret", "pässwort", "secret", ""}
loop int32 i = 0 .. blocks.length() - 1
  string opened = blocks[i].decrypt(passes[i])
  debug("block " + i + " (" + blocks[i].length() + " characters) opens as '" + opened + "', " + opened.length() + " characters")
end loop
// The block of the empty text (code and vector only) gives the empty text.
string empty_block = blocks[1].decrypt(passes[1])
empty_block.debug()

// Each of these is refused: a changed byte of the code, the vector or the
// cipher text; the wrong case of the pass phrase; bytes that are not whole
// blocks or fewer than 32; base64 that does not decode.
string refused[] = {"1CoX/t26aynYiDXBhV/ipgABAgMEBQYHCAkKCwwNDg8qHaWrLpnlbG7eQCsJFiYj", "1SoX/t26aynYiDXBhV/ipgEBAgMEBQYHCAkKCwwNDg8qHaWrLpnlbG7eQCsJFiYj", "1SoX/t26aynYiDXBhV/ipgABAgMEBQYHCAkKCwwNDg+qHaWrLpnlbG7eQCsJFiYj", "1SoX/t26aynYiDXBhV/ipgABAgMEBQYHCAkKCwwNDg8qHaWrLpnlbG7eQCsJFiYi", "1SoX/t26aynYiDXBhV/ipgABAgMEBQYHCAkKCwwNDg8qHaWrLpnlbG7eQCsJFiYj", "1SoX/t26aynYiDXBhV/ipgABAgMEBQYHCAkKCwwNDg8qHaWrLpnlbA==", "1SoX/t26aynYiDXBhV/ipgABAgMEBQYHCAkKCwwNDg==", "1SoX/t26aynYiDXBhV/ipg==", "1SoX/t26aynYiDXBhV/ipgABAgMEBQYHCAkKCwwNDg8qHaWrLpnlbG7eQCsJFiY", "1SoX/t26aynYiDXBhV/ipgABAgMEBQYHCAkKCwwNDg8qHaWrLpnlbG7eQCs!FiYj", "1SoX/t26aynYiDXBhV/ipgABAgMEBQYHCAkKCwwNDg8q\nHaWrLpnlbG7eQCsJFiYj", "", "===="}
string refused_passes[] = {"secret", "secret", "secret", "secret", "Secret", "secret", "secret", "secret", "secret", "secret", "secret", "secret", "secret"}
loop int32 i = 0 .. refused.length() - 1
  string answer = refused[i].decrypt(refused_passes[i])
  debug("refused " + i + ":")
  answer.debug()
end loop
system.quit()
