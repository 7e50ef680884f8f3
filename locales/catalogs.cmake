# Embeds the Fluent catalogs into quorvine_store.
