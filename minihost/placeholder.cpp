namespace minihost {}
